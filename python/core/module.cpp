// kavlith_ws_sdk._core: the native frame path under kavlith_ws_sdk.Client (private).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/io_thread.hpp"
#include "frame_arrays.hpp"
#include "monotonic_clock.hpp"
#include "stream_type.hpp"
#include "waker_type.hpp"
#include "websocket_client.hpp"

namespace {

using namespace kavlith::py;

PyObject* py_set_frame_type(PyObject*, PyObject* arg) {
  if (!PyType_Check(arg) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(arg), &PyTuple_Type)) {
    PyErr_SetString(PyExc_TypeError, "the Frame type must be a tuple subclass");
    return nullptr;
  }
  set_frame_type(reinterpret_cast<PyTypeObject*>(arg));
  Py_RETURN_NONE;
}

// Registered with atexit: stops every stream's I/O thread while the interpreter is still whole,
// so no thread calls into Python during finalisation.
PyObject* py_shutdown(PyObject*, PyObject*) {
  shutdown_all_streams();
  Py_RETURN_NONE;
}

PyObject* py_on_io_thread(PyObject*, PyObject*) { return PyBool_FromLong(on_any_io_thread()); }

PyObject* py_deferred_releases(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(kavlith::WebsocketClient::deferred_teardowns());
}

PyMethodDef methods[] = {
    {"deferred_releases", py_deferred_releases, METH_NOARGS,
     PyDoc_STR("deferred_releases($module, /)\n--\n\n"
               "Releases, process-wide, whose event loop's teardown outlasted its bound.")},
    {"on_io_thread", py_on_io_thread, METH_NOARGS,
     PyDoc_STR("on_io_thread($module, /)\n--\n\nTrue on any stream's I/O thread.")},
    {"set_frame_type", py_set_frame_type, METH_O,
     PyDoc_STR("set_frame_type($module, frame_type, /)\n--\n\n"
               "Sets the tuple subclass frames are built as (the package's Frame).")},
    {"shutdown", py_shutdown, METH_NOARGS,
     PyDoc_STR("shutdown($module, /)\n--\n\n"
               "Stops every stream's I/O thread; registered with atexit.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kavlith_ws_sdk._core",
    PyDoc_STR("The native frame path under kavlith_ws_sdk.Client (private)."),
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool register_atexit(PyObject* module) {
  PyObject* fn = PyObject_GetAttrString(module, "shutdown");
  if (!fn) return false;
  const bool ok = kavlith::py::stop_io_threads_at_exit(fn);
  Py_DECREF(fn);
  return ok;
}

bool add_type(PyObject* m, const char* name, PyTypeObject* type) {
  PyObject* object = reinterpret_cast<PyObject*>(type);
  Py_INCREF(object);
  if (PyModule_AddObject(m, name, object) < 0) {
    Py_DECREF(object);
    return false;
  }
  return true;
}

// Stream.wait's results, by the names of the ring's own.
bool add_wait_results(PyObject* m) {
  using Result = kavlith::stream::FrameRing::WaitResult;
  return PyModule_AddIntConstant(m, "WAIT_FRAMES", static_cast<long>(Result::kFrames)) == 0 &&
         PyModule_AddIntConstant(m, "WAIT_INTERRUPTED", static_cast<long>(Result::kInterrupted)) ==
             0 &&
         PyModule_AddIntConstant(m, "WAIT_TIMED_OUT", static_cast<long>(Result::kTimedOut)) == 0;
}

}  // namespace

// Exported by hand: Python 3.8's PyMODINIT_FUNC carries no visibility attribute, and the
// module is built with hidden visibility.
PyMODINIT_FUNC PyInit__core [[gnu::visibility("default")]] (void) {
  if (!kavlith::py::init_finalizing_query() || !init_numpy() || !init_stream_type() ||
      !init_waker_type()) {
    return nullptr;
  }
  // Frames carry arrival times on time.monotonic_ns()'s clock, which on Windows is
  // GetTickCount64 before 3.13 (no effect on other systems). Asked at run time in the abi3
  // build, which serves 3.11 and every later version.
#ifdef Py_LIMITED_API
  if (Py_Version < 0x030D0000) kavlith::stream::use_tick_count_clock();
#elif PY_VERSION_HEX < 0x030D0000
  kavlith::stream::use_tick_count_clock();
#endif
  PyObject* m = PyModule_Create(&module_def);
  if (!m) return nullptr;
  if (!add_type(m, "Stream", StreamType) || !add_type(m, "StreamStats", StreamStatsType()) ||
      !add_type(m, "Waker", WakerType) || !add_wait_results(m) || !register_atexit(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
