// CPython binding: five functions over the C API, and the trampolines through which the
// client's I/O thread calls the Python callables.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "io_thread_gil.hpp"
#include "kavlith_ws_sdk.h"
#include "sdk_internal.hpp"

namespace {

using kavlith::py::hold_lock_for_this_read;
using kavlith::py::interpreter_finalizing;
using kavlith::py::io_thread_enter;
using kavlith::py::io_thread_exit;
using kavlith::py::on_io_thread_of;

struct PySdkContext {
  void* sdk_handle;
  // Strong references from new until release: the I/O thread may call the callables at any
  // moment in between, whatever the caller still holds.
  PyObject* user_object;
  PyObject* pose_callable;
  PyObject* close_callable;
  // Calls that gave up the interpreter lock inside the C API on this client (open, close, the
  // exit hook's shutdown). Guarded by calls_mutex; release waits for it to reach 0.
  int calls_in_progress;
  std::uint64_t handle;  // its key in live_contexts
};

// Live contexts by handle, so that every function can refuse a handle that is not (or no longer)
// one of ours, and interpreter exit can stop every I/O thread before finalisation. Touched only
// with the interpreter lock held.
//
// Handles are numbers from a counter, never reused, rather than addresses: a freed context's
// address comes back with the next allocation, and a stale handle would then name another client.
// The count starts above 2^32 so that no handle equals a small number passed by mistake (a port,
// a count).
std::unordered_map<std::uint64_t, PySdkContext*>* live_contexts =
    new std::unordered_map<std::uint64_t, PySdkContext*>();
std::uint64_t last_handle = std::uint64_t{1} << 32;

// One mutex and condition for all contexts, outside them: the thread that ends the last call in
// progress must not touch the context again once release may free it. Never held while waiting
// for the interpreter lock.
std::mutex* calls_mutex = new std::mutex();
std::condition_variable* calls_done = new std::condition_variable();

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

void py_pose_msg_callback(const QuatMsg* msg, void* user_data) {
  auto* ctx = static_cast<PySdkContext*>(user_data);
  if (interpreter_finalizing()) return;
  // On the client's own I/O thread the lock is held for all frames of one socket read.
  const bool own_thread = hold_lock_for_this_read(ctx, [ctx](std::function<void()> fn) {
    kavlith::sdk::post_on_io(ctx->sdk_handle, std::move(fn));
  });
  PyGILState_STATE state{};
  if (!own_thread) state = PyGILState_Ensure();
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

// The live context a handle names, or nullptr with an exception set. A non-integer is a
// TypeError; any integer that no live client has (0, negative, too large for a handle, never
// handed out, released) a ValueError. With null_ok, 0 returns nullptr with no exception.
PySdkContext* live_context(PyObject* handle, const char* fn, bool null_ok = false) {
  if (!PyIndex_Check(handle)) {
    PyErr_Format(PyExc_TypeError, "%s(): the handle must be an int, not %.100s", fn,
                 Py_TYPE(handle)->tp_name);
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
    const auto found = live_contexts->find(static_cast<std::uint64_t>(value));
    if (found != live_contexts->end()) {
      Py_DECREF(number);
      return found->second;
    }
  }
  PyErr_Format(PyExc_ValueError,
               "%s(): %.60R is not a live handle (never returned by kavlith_ws_sdk_new, or "
               "already released)",
               fn, number);
  Py_DECREF(number);
  return nullptr;
}

// A call that is about to give up the interpreter lock inside the C API. Taken with the lock
// held and right after the handle was found live, so a release that has not yet removed the
// handle waits for the call, and one that has removed it made the lookup fail.
void begin_call(PySdkContext* ctx) {
  std::lock_guard<std::mutex> lock(*calls_mutex);
  ++ctx->calls_in_progress;
}

// Called without the interpreter lock, as soon as the C call returns: a release waiting for the
// call must not need the lock this thread is about to take back. The context may be freed the
// moment the mutex is given up, so nothing touches it afterwards; the notification happens under
// the mutex for the same reason.
void end_call(PySdkContext* ctx) {
  std::lock_guard<std::mutex> lock(*calls_mutex);
  if (--ctx->calls_in_progress == 0) calls_done->notify_all();
}

void wait_for_calls(PySdkContext* ctx) {
  std::unique_lock<std::mutex> lock(*calls_mutex);
  calls_done->wait(lock, [ctx] { return ctx->calls_in_progress == 0; });
}

// Open, close and release wait for the I/O thread; from inside one of the client's own
// callbacks that would wait for the running callback itself.
bool reject_own_io_thread(PySdkContext* ctx, const char* fn) {
  if (on_io_thread_of(ctx)) {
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

  auto* ctx =
      new (std::nothrow) PySdkContext{nullptr, user_object, pose_callable, close_callable, 0, 0};
  if (!ctx) return PyErr_NoMemory();
  ctx->sdk_handle = kavlith_ws_sdk_new(coordinate_type, global_flag);
  if (!ctx->sdk_handle) {
    delete ctx;
    PyErr_SetString(PyExc_RuntimeError, "kavlith_ws_sdk_new: the client could not be created");
    return nullptr;
  }
  const std::uint64_t id = last_handle + 1;
  PyObject* handle = PyLong_FromUnsignedLongLong(id);
  if (handle) {
    try {
      live_contexts->emplace(id, ctx);
    } catch (const std::bad_alloc&) {
      Py_CLEAR(handle);
      PyErr_NoMemory();
    }
  }
  if (!handle) {
    kavlith_ws_sdk_release(ctx->sdk_handle);
    delete ctx;
    return nullptr;
  }
  last_handle = id;
  ctx->handle = id;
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
  live_contexts->erase(ctx->handle);
  bool released;
  Py_BEGIN_ALLOW_THREADS
  wait_for_calls(ctx);
  released = kavlith::sdk::release_or_refuse(ctx->sdk_handle);
  Py_END_ALLOW_THREADS
  if (!released) {
    // From a callback of another client whose own callback is waiting for this client's I/O
    // thread: the release could not wait for that callback, which still uses the context.
    live_contexts->emplace(ctx->handle, ctx);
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
  std::int32_t code;
  begin_call(ctx);
  Py_BEGIN_ALLOW_THREADS
  code = kavlith_ws_sdk_open(ctx->sdk_handle, port16, name, name_len, uid);
  end_call(ctx);
  Py_END_ALLOW_THREADS
  return PyLong_FromLong(code);
}

PyObject* py_close(PyObject*, PyObject* args) {
  PyObject* handle_obj;
  if (!PyArg_ParseTuple(args, "O", &handle_obj)) return nullptr;
  constexpr const char* kFn = "kavlith_ws_sdk_close";
  PySdkContext* ctx = live_context(handle_obj, kFn);
  if (!ctx || reject_own_io_thread(ctx, kFn)) return nullptr;
  begin_call(ctx);
  Py_BEGIN_ALLOW_THREADS
  kavlith_ws_sdk_close(ctx->sdk_handle);
  end_call(ctx);
  Py_END_ALLOW_THREADS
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
  // A snapshot: the lock is given up for each shutdown, and another thread may release a
  // client meanwhile, which changes the map. Each shutdown counts as a call in progress, so
  // such a release waits for it instead of freeing the client under it.
  std::vector<std::uint64_t> snapshot;
  snapshot.reserve(live_contexts->size());
  for (const auto& entry : *live_contexts) snapshot.push_back(entry.first);
  for (const std::uint64_t handle : snapshot) {
    const auto found = live_contexts->find(handle);
    if (found == live_contexts->end() || on_io_thread_of(found->second)) continue;
    PySdkContext* ctx = found->second;
    begin_call(ctx);
    Py_BEGIN_ALLOW_THREADS
    kavlith::sdk::shutdown(ctx->sdk_handle);
    end_call(ctx);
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
    PyModuleDef_HEAD_INIT, "kavlith_ws_sdk_ext", "", 0, methods, nullptr, nullptr, nullptr, nullptr,
};

bool register_atexit() {
  PyObject* fn = PyCFunction_New(&shutdown_def, nullptr);
  if (!fn) return false;
  const bool ok = kavlith::py::stop_io_threads_at_exit(fn);
  Py_DECREF(fn);
  return ok;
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
