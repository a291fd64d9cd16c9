// CPython binding: five functions over the C API, and the trampolines through which the
// client's I/O thread calls the Python callables.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "kavlith_ws_sdk.h"
#include "sdk_internal.hpp"

namespace {

struct PySdkContext {
  void* sdk_handle;
  // Strong references from new until release: the I/O thread may call the callables at any
  // moment in between, whatever the caller still holds.
  PyObject* user_object;
  PyObject* pose_callable;
  PyObject* close_callable;
};

// Live contexts, so that interpreter exit can stop every I/O thread before finalisation.
// Touched only with the interpreter lock held.
std::set<PySdkContext*>* live_contexts = new std::set<PySdkContext*>();

// The context whose I/O thread this is; set for the thread's whole life.
thread_local PySdkContext* tls_io_context = nullptr;
// The I/O thread keeps one Python thread state for its whole life: creating and destroying
// one per callback costs more than the rest of the frame path together.
thread_local PyGILState_STATE tls_outer_state;
thread_local PyThreadState* tls_saved_thread = nullptr;
// True while the I/O thread keeps the interpreter lock across the frames of one socket read.
thread_local bool tls_gil_batch = false;

// Queued on the event loop behind the handler that delivers a read's frames. A no-op on any
// other thread (a handler left over from a stopped loop runs on the next open's thread).
void release_batch() {
  if (!tls_gil_batch) return;
  tls_gil_batch = false;
  PyEval_SaveThread();
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void io_thread_enter(PySdkContext* ctx) {
  tls_io_context = ctx;
  if (interpreter_finalizing()) return;
  tls_outer_state = PyGILState_Ensure();
  tls_saved_thread = PyEval_SaveThread();
}

void io_thread_exit() {
  tls_io_context = nullptr;
  if (tls_saved_thread == nullptr) return;
  PyThreadState* saved = tls_saved_thread;
  tls_saved_thread = nullptr;
  const bool held = tls_gil_batch;
  tls_gil_batch = false;
  if (interpreter_finalizing()) return;  // the interpreter owns the thread state from here
  if (!held) PyEval_RestoreThread(saved);
  PyGILState_Release(tls_outer_state);
}

PyObject* float_list(const float* values, int n) {
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, f);
  }
  return list;
}

PyObject* quat_list(const QuatMsg& msg) {
  PyObject* joints = PyList_New(24);
  if (!joints) return nullptr;
  for (int j = 0; j < 24; ++j) {
    PyObject* q = float_list(msg.quat[j], 4);
    if (!q) {
      Py_DECREF(joints);
      return nullptr;
    }
    PyList_SET_ITEM(joints, j, q);
  }
  return joints;
}

// Builds (prefix..., trans, quats, contact_index, timestamp); prefix is the user object for the
// callable's arguments, nothing for the polling result.
PyObject* frame_tuple(const QuatMsg& msg, PyObject* prefix) {
  const Py_ssize_t offset = prefix ? 1 : 0;
  PyObject* tuple = PyTuple_New(4 + offset);
  if (!tuple) return nullptr;
  if (prefix) {
    Py_INCREF(prefix);
    PyTuple_SET_ITEM(tuple, 0, prefix);
  }
  PyObject* items[4] = {float_list(msg.trans, 3), quat_list(msg),
                        PyLong_FromLong(msg.contact_index),
                        PyLong_FromUnsignedLongLong(msg.timestamp)};
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    if (items[i]) {
      PyTuple_SET_ITEM(tuple, offset + i, items[i]);
    } else {
      ok = false;
      // Unfilled slots stay NULL, which tuple deallocation accepts.
    }
  }
  if (!ok) {
    Py_DECREF(tuple);
    return nullptr;
  }
  return tuple;
}

// The lock for a frame on the client's own I/O thread. Taken once for all frames of one socket
// read and given back by a handler queued behind the one delivering them: taken per frame, a
// busy main thread (which hands the lock over only every switch interval, 5 ms) lets through
// one frame per hand-over at worst, and the callback falls ever further behind.
void hold_lock_for_this_read(PySdkContext* ctx) {
  if (tls_gil_batch) return;
  PyEval_RestoreThread(tls_saved_thread);
  tls_gil_batch = true;
  kavlith::sdk::post_on_io(ctx->sdk_handle, release_batch);
}

void py_pose_msg_callback(const QuatMsg* msg, void* user_data) {
  auto* ctx = static_cast<PySdkContext*>(user_data);
  if (interpreter_finalizing()) return;
  const bool own_thread = tls_io_context == ctx && tls_saved_thread != nullptr;
  PyGILState_STATE state{};
  if (own_thread) {
    hold_lock_for_this_read(ctx);
  } else {
    state = PyGILState_Ensure();
  }
  PyObject* args = frame_tuple(*msg, ctx->user_object);
  PyObject* result = args ? PyObject_CallObject(ctx->pose_callable, args) : nullptr;
  if (!result) PyErr_WriteUnraisable(ctx->pose_callable);
  Py_XDECREF(result);
  Py_XDECREF(args);
  if (!own_thread) PyGILState_Release(state);
}

void py_exception_close_callback(void* user_data) {
  auto* ctx = static_cast<PySdkContext*>(user_data);
  if (interpreter_finalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* args = Py_BuildValue("(O)", ctx->user_object);
  PyObject* result = args ? PyObject_CallObject(ctx->close_callable, args) : nullptr;
  if (!result) PyErr_WriteUnraisable(ctx->close_callable);
  Py_XDECREF(result);
  Py_XDECREF(args);
  PyGILState_Release(state);
}

PySdkContext* context_from(PyObject* handle) {
  void* p = PyLong_AsVoidPtr(handle);
  if (!p && PyErr_Occurred()) return nullptr;
  return static_cast<PySdkContext*>(p);
}

// Open, close and release wait for the I/O thread; from inside one of the client's own
// callbacks that would wait for the running callback itself.
bool reject_own_io_thread(PySdkContext* ctx, const char* fn) {
  if (tls_io_context == ctx) {
    PyErr_Format(PyExc_RuntimeError,
                 "%s() called from inside a callback of the same client; its callbacks run on "
                 "the client's I/O thread, which %s() waits for",
                 fn, fn);
    return true;
  }
  return false;
}

PyObject* py_new(PyObject*, PyObject* args) {
  PyObject *user_object, *pose_callable, *close_callable, *coord_obj, *global_obj;
  if (!PyArg_ParseTuple(args, "OOOOO", &user_object, &pose_callable, &close_callable, &coord_obj,
                        &global_obj))
    return nullptr;
  const long coord = PyLong_AsLong(coord_obj);
  if (coord == -1 && PyErr_Occurred()) return nullptr;
  const long global = PyLong_AsLong(global_obj);
  if (global == -1 && PyErr_Occurred()) return nullptr;
  // Read as unsigned 32-bit, anything above 5 (every negative value too) becomes 0.
  const auto coord_bits = static_cast<std::uint32_t>(coord);
  const std::int32_t coordinate_type = coord_bits <= 5 ? static_cast<std::int32_t>(coord_bits) : 0;
  const auto global_flag = static_cast<std::uint8_t>(global & 0xFF);

  auto* ctx = new (std::nothrow) PySdkContext{nullptr, user_object, pose_callable, close_callable};
  if (!ctx) return PyErr_NoMemory();
  ctx->sdk_handle = kavlith_ws_sdk_new(coordinate_type, global_flag);
  if (!ctx->sdk_handle) {
    delete ctx;
    PyErr_SetString(PyExc_RuntimeError, "kavlith_ws_sdk_new: the client could not be created");
    return nullptr;
  }
  PyObject* handle = PyLong_FromVoidPtr(ctx);
  if (!handle) {
    kavlith_ws_sdk_release(ctx->sdk_handle);
    delete ctx;
    return nullptr;
  }
  Py_INCREF(user_object);
  Py_INCREF(pose_callable);
  Py_INCREF(close_callable);
  kavlith_ws_sdk_set_pose_msg_callback(ctx->sdk_handle, ctx, py_pose_msg_callback);
  kavlith_ws_sdk_set_exception_close_callback(ctx->sdk_handle, ctx, py_exception_close_callback);
  kavlith::sdk::set_io_thread_hooks(
      ctx->sdk_handle, [ctx] { io_thread_enter(ctx); }, [] { io_thread_exit(); });
  live_contexts->insert(ctx);
  return handle;
}

PyObject* py_release(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  PySdkContext* ctx = context_from(handle_obj);
  if (!ctx) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  if (reject_own_io_thread(ctx, "kavlith_ws_sdk_release")) return nullptr;
  live_contexts->erase(ctx);
  Py_BEGIN_ALLOW_THREADS
  kavlith_ws_sdk_release(ctx->sdk_handle);
  Py_END_ALLOW_THREADS
  // The I/O thread has ended: nothing can call the callables any more.
  Py_DECREF(ctx->user_object);
  Py_DECREF(ctx->pose_callable);
  Py_DECREF(ctx->close_callable);
  delete ctx;
  Py_RETURN_NONE;
}

PyObject* py_open(PyObject*, PyObject* args) {
  PyObject *handle_obj, *port_obj, *uid_obj;
  const char* name;
  if (!PyArg_ParseTuple(args, "OOsO", &handle_obj, &port_obj, &name, &uid_obj)) return nullptr;
  PySdkContext* ctx = context_from(handle_obj);
  if (!ctx) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid handle 0");
    return nullptr;
  }
  const long long uid = PyLong_AsLongLong(uid_obj);
  if (uid == -1 && PyErr_Occurred()) return nullptr;
  const long port = PyLong_AsLong(port_obj);
  if (port == -1 && PyErr_Occurred()) return nullptr;
  if (reject_own_io_thread(ctx, "kavlith_ws_sdk_open")) return nullptr;
  const size_t name_len = std::strlen(name);
  const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
  std::int32_t code;
  Py_BEGIN_ALLOW_THREADS
  code = kavlith_ws_sdk_open(ctx->sdk_handle, port16, name, name_len, uid);
  Py_END_ALLOW_THREADS
  return PyLong_FromLong(code);
}

PyObject* py_close(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  PySdkContext* ctx = context_from(handle_obj);
  if (!ctx) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid handle 0");
    return nullptr;
  }
  if (reject_own_io_thread(ctx, "kavlith_ws_sdk_close")) return nullptr;
  Py_BEGIN_ALLOW_THREADS
  kavlith_ws_sdk_close(ctx->sdk_handle);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* py_get_last_msg(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  PySdkContext* ctx = context_from(handle_obj);
  if (!ctx) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid handle 0");
    return nullptr;
  }
  QuatMsg msg;
  std::memset(&msg, 0, sizeof msg);
  if (kavlith_ws_sdk_get_last_msg(ctx->sdk_handle, &msg) != 0) Py_RETURN_NONE;
  return frame_tuple(msg, nullptr);
}

// Registered with atexit: stops every client's I/O thread while the interpreter is still whole,
// so no thread calls into Python during finalisation.
PyObject* py_shutdown_all(PyObject*, PyObject*) {
  // A snapshot: the lock is given up for each shutdown, and another thread may release a
  // client meanwhile, which changes the set.
  const std::vector<PySdkContext*> snapshot(live_contexts->begin(), live_contexts->end());
  for (PySdkContext* ctx : snapshot) {
    if (tls_io_context == ctx || live_contexts->count(ctx) == 0) continue;
    Py_BEGIN_ALLOW_THREADS
    kavlith::sdk::shutdown(ctx->sdk_handle);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef shutdown_def = {"_kavlith_ws_sdk_shutdown", py_shutdown_all, METH_NOARGS, nullptr};

PyMethodDef methods[] = {
    {"kavlith_ws_sdk_new", py_new, METH_VARARGS, nullptr},
    {"kavlith_ws_sdk_release", py_release, METH_VARARGS, nullptr},
    {"kavlith_ws_sdk_open", py_open, METH_VARARGS, nullptr},
    {"kavlith_ws_sdk_close", py_close, METH_VARARGS, nullptr},
    {"kavlith_ws_sdk_get_last_msg", py_get_last_msg, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kavlith_ws_sdk_ext", "", 0, methods, nullptr, nullptr, nullptr,
    nullptr,
};

bool register_atexit() {
  PyObject* fn = PyCFunction_New(&shutdown_def, nullptr);
  if (!fn) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) {
    Py_DECREF(fn);
    return false;
  }
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  Py_DECREF(atexit);
  Py_DECREF(fn);
  Py_XDECREF(r);
  return r != nullptr;
}

}  // namespace

PyMODINIT_FUNC PyInit_kavlith_ws_sdk_ext [[gnu::visibility("default")]] (void) {
  PyObject* m = PyModule_Create2(&module_def, 1013);
  if (!m) return nullptr;
  if (!register_atexit()) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
