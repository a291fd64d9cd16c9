// CPython binding: five functions over the C API, and the trampolines through which the
// client's I/O thread calls the Python callables.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "binding/io_thread.hpp"
#include "binding/live_registry.hpp"
#include "binding/py_compat.hpp"
#include "kavlith_ws_sdk.h"
#include "sdk_internal.hpp"

namespace {

using kavlith::py::call_from_io_thread;
using kavlith::py::io_thread_enter;
using kavlith::py::io_thread_exit;
using kavlith::py::LiveRegistry;
using kavlith::py::refuse_on_own_io_thread;

struct PySdkContext {
  void* sdk_handle;
  // Strong references from new until release: the I/O thread may call the callables at any
  // moment in between, whatever the caller still holds.
  PyObject* user_object;
  PyObject* pose_callable;
  PyObject* close_callable;
  std::uint64_t handle;  // its id in live_contexts
};

// Live clients by handle: every function refuses a handle that is not (or no longer) one of
// ours, and interpreter exit stops every I/O thread before finalisation. Open, close and the
// exit hook's shutdown are calls in progress there, which release waits for. Never destroyed:
// an I/O thread may still look at it while static destructors run.
LiveRegistry<PySdkContext>* live_contexts = new LiveRegistry<PySdkContext>();

PyObject* float_list(const float* values, int n) {
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) {
      Py_DECREF(list);
      return nullptr;
    }
    kavlith::py::list_fill(list, i, f);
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
    kavlith::py::list_fill(joints, j, q);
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
    kavlith::py::tuple_fill(tuple, 0, prefix);
  }
  PyObject* items[4] = {float_list(msg.trans, 3), quat_list(msg),
                        PyLong_FromLong(msg.contact_index),
                        PyLong_FromUnsignedLongLong(msg.timestamp)};
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    if (items[i]) {
      kavlith::py::tuple_fill(tuple, offset + i, items[i]);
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

void py_pose_msg_callback(const QuatMsg* msg, void* user_data) {
  auto* ctx = static_cast<PySdkContext*>(user_data);
  // On the client's own I/O thread the lock is held for all frames of one socket read.
  const kavlith::py::PostFn post = [ctx](std::function<void()> fn) {
    kavlith::sdk::post_on_io(ctx->sdk_handle, std::move(fn));
  };
  call_from_io_thread(
      ctx->pose_callable,
      [&] {
        PyObject* args = frame_tuple(*msg, ctx->user_object);
        PyObject* result = args ? PyObject_CallObject(ctx->pose_callable, args) : nullptr;
        Py_XDECREF(args);
        return result;
      },
      ctx, post);
}

void py_exception_close_callback(void* user_data) {
  auto* ctx = static_cast<PySdkContext*>(user_data);
  call_from_io_thread(ctx->close_callable, [ctx] {
    return PyObject_CallFunctionObjArgs(ctx->close_callable, ctx->user_object, nullptr);
  });
}

// The live context a handle names, or nullptr with an exception set. A non-integer is a
// TypeError; any integer that no live client has (0, negative, too large for a handle, never
// handed out, released) a ValueError. With null_ok, 0 returns nullptr with no exception.
PySdkContext* live_context(PyObject* handle, const char* fn, bool null_ok = false) {
  if (!PyIndex_Check(handle)) {
    PyObject* type_name =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(handle)), "__name__");
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "%s(): the handle must be an int, not %S", fn, type_name);
      Py_DECREF(type_name);
    }
    return nullptr;
  }
  PyObject* number = PyNumber_Index(handle);
  if (!number) return nullptr;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (value == -1 && !overflow && PyErr_Occurred()) {
    Py_DECREF(number);
    return nullptr;
  }
  if (value == 0 && null_ok) {
    Py_DECREF(number);
    return nullptr;
  }
  if (!overflow && value > 0) {
    PySdkContext* ctx = live_contexts->find(static_cast<std::uint64_t>(value));
    if (ctx) {
      Py_DECREF(number);
      return ctx;
    }
  }
  PyErr_Format(PyExc_ValueError,
               "%s(): %.60R is not a live handle (never returned by kavlith_ws_sdk_new, or "
               "already released)",
               fn, number);
  Py_DECREF(number);
  return nullptr;
}

// Open, close and release wait for the I/O thread; from inside one of the client's own
// callbacks that would wait for the running callback itself.
bool reject_own_io_thread(PySdkContext* ctx, const char* fn) {
  return refuse_on_own_io_thread(
      ctx, fn,
      "from inside a callback of the same client; its callbacks run on the client's I/O thread");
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

  auto* ctx =
      new (std::nothrow) PySdkContext{nullptr, user_object, pose_callable, close_callable, 0};
  if (!ctx) return PyErr_NoMemory();
  ctx->sdk_handle = kavlith_ws_sdk_new(coordinate_type, global_flag);
  if (!ctx->sdk_handle) {
    delete ctx;
    PyErr_SetString(PyExc_RuntimeError, "kavlith_ws_sdk_new: the client could not be created");
    return nullptr;
  }
  PyObject* handle = nullptr;
  try {
    ctx->handle = live_contexts->add(ctx);
    handle = PyLong_FromUnsignedLongLong(ctx->handle);
    if (!handle) live_contexts->remove(ctx->handle);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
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
  return handle;
}

PyObject* py_release(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  constexpr const char* kFn = "kavlith_ws_sdk_release";
  PySdkContext* ctx = live_context(handle_obj, kFn, /*null_ok=*/true);
  if (!ctx) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;  // 0: nothing to release
  }
  if (reject_own_io_thread(ctx, kFn)) return nullptr;
  // From here on every call with this handle fails the lookup; calls already past it are waited
  // for, without the interpreter lock, which they need to return.
  live_contexts->remove(ctx->handle);
  bool released;
  Py_BEGIN_ALLOW_THREADS
  live_contexts->wait_for_calls(ctx->handle);
  released = kavlith::sdk::release_or_refuse(ctx->sdk_handle);
  Py_END_ALLOW_THREADS
  if (!released) {
    // From a callback of another client whose own callback is waiting for this client's I/O
    // thread: the release could not wait for that callback, which still uses the context.
    live_contexts->restore(ctx->handle, ctx);
    PyErr_Format(PyExc_RuntimeError,
                 "%s() called from inside a callback while a callback of the released client "
                 "waits for this one (two clients releasing each other); it would never return",
                 kFn);
    return nullptr;
  }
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
  const long long uid = PyLong_AsLongLong(uid_obj);
  if (uid == -1 && PyErr_Occurred()) return nullptr;
  const long port = PyLong_AsLong(port_obj);
  if (port == -1 && PyErr_Occurred()) return nullptr;
  // The handle last: the conversions above may run Python code (__index__), which could
  // release the client.
  constexpr const char* kFn = "kavlith_ws_sdk_open";
  PySdkContext* ctx = live_context(handle_obj, kFn);
  if (!ctx || reject_own_io_thread(ctx, kFn)) return nullptr;
  const size_t name_len = std::strlen(name);
  const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
  std::int32_t code = 0;
  live_contexts->call_without_lock(ctx->handle, [&] {
    code = kavlith_ws_sdk_open(ctx->sdk_handle, port16, name, name_len, uid);
  });
  return PyLong_FromLong(code);
}

PyObject* py_close(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  constexpr const char* kFn = "kavlith_ws_sdk_close";
  PySdkContext* ctx = live_context(handle_obj, kFn);
  if (!ctx || reject_own_io_thread(ctx, kFn)) return nullptr;
  live_contexts->call_without_lock(ctx->handle, [ctx] { kavlith_ws_sdk_close(ctx->sdk_handle); });
  Py_RETURN_NONE;
}

PyObject* py_get_last_msg(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  // Keeps the interpreter lock throughout, so no release can run between the lookup and the copy.
  PySdkContext* ctx = live_context(handle_obj, "kavlith_ws_sdk_get_last_msg");
  if (!ctx) return nullptr;
  QuatMsg msg;
  std::memset(&msg, 0, sizeof msg);
  if (kavlith_ws_sdk_get_last_msg(ctx->sdk_handle, &msg) != 0) Py_RETURN_NONE;
  return frame_tuple(msg, nullptr);
}

// Registered with atexit: stops every client's I/O thread while the interpreter is still whole,
// so no thread calls into Python during finalisation.
PyObject* py_shutdown_all(PyObject*, PyObject*) {
  live_contexts->shutdown_all([](PySdkContext* ctx) { kavlith::sdk::shutdown(ctx->sdk_handle); });
  Py_RETURN_NONE;
}

PyMethodDef shutdown_def = {"_kavlith_ws_sdk_shutdown", py_shutdown_all, METH_NOARGS,
                            PyDoc_STR("Stops every client's I/O thread; registered with atexit.")};

// The signature lines ("--" ends them) give help() and inspect.signature the parameters.
PyDoc_STRVAR(new_doc,
             "kavlith_ws_sdk_new($module, user_object, pose_callable, close_callable,\n"
             "                   coordinate_type, global_rotation, /)\n--\n\n"
             "Creates a client and returns its handle.\n\n"
             "pose_callable(user_object, translation, quaternions, contact_index, timestamp)\n"
             "gets every frame and close_callable(user_object) a connection that ends from the\n"
             "other side, both on the client's I/O thread. coordinate_type (0..5; any other\n"
             "value converts as 0) and global_rotation (non-zero: rotations relative to the\n"
             "world) apply to every client in the process: the most recent creation decides.");
PyDoc_STRVAR(release_doc,
             "kavlith_ws_sdk_release($module, handle, /)\n--\n\n"
             "Stops the client's I/O thread without a close frame and frees the client,\n"
             "exactly once; 0 does nothing. Raises RuntimeError from inside the client's own\n"
             "callables.");
PyDoc_STRVAR(open_doc,
             "kavlith_ws_sdk_open($module, handle, port, name, uid, /)\n--\n\n"
             "Connects to ws://localhost:port, sends the hello {\"name\": name, \"uid\": uid}\n"
             "and waits up to 800 ms. Returns 0 connected, 1 already connected, 2 connection\n"
             "failed, 3 closed by the server while opening.");
PyDoc_STRVAR(close_doc,
             "kavlith_ws_sdk_close($module, handle, /)\n--\n\n"
             "Sends a close frame (1000) and stops the I/O thread; does nothing when not\n"
             "connected.");
PyDoc_STRVAR(get_last_msg_doc,
             "kavlith_ws_sdk_get_last_msg($module, handle, /)\n--\n\n"
             "The latest frame as (translation, quaternions, contact_index, timestamp), or None\n"
             "before the first. Never waits for the network.");

PyMethodDef methods[] = {
    {"kavlith_ws_sdk_new", py_new, METH_VARARGS, new_doc},
    {"kavlith_ws_sdk_release", py_release, METH_VARARGS, release_doc},
    {"kavlith_ws_sdk_open", py_open, METH_VARARGS, open_doc},
    {"kavlith_ws_sdk_close", py_close, METH_VARARGS, close_doc},
    {"kavlith_ws_sdk_get_last_msg", py_get_last_msg, METH_VARARGS, get_last_msg_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(module_doc,
             "Five functions over the C API of kavlith_ws_sdk: a client per handle, frames and\n"
             "lost connections delivered to Python callables on the client's I/O thread.");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kavlith_ws_sdk_ext",
    module_doc,
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool register_atexit() {
  PyObject* fn = PyCFunction_New(&shutdown_def, nullptr);
  if (!fn) return false;
  const bool ok = kavlith::py::stop_io_threads_at_exit(fn);
  Py_DECREF(fn);
  return ok;
}

}  // namespace

// Exported by hand: Python 3.8's PyMODINIT_FUNC carries no visibility attribute, and the
// module is built with hidden visibility.
PyMODINIT_FUNC PyInit_kavlith_ws_sdk_ext [[gnu::visibility("default")]] (void) {
  if (!kavlith::py::init_finalizing_query()) return nullptr;
  PyObject* m = PyModule_Create(&module_def);
  if (!m) return nullptr;
  if (!register_atexit()) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
