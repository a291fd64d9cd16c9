#include "io_thread.hpp"

#include <atomic>

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030D0000
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#endif

namespace kavlith::py {
namespace {

thread_local const void* tls_owner = nullptr;
thread_local PyGILState_STATE tls_outer_state;
thread_local PyThreadState* tls_saved_thread = nullptr;
// True while the I/O thread keeps the lock across the frames of one socket read.
thread_local bool tls_lock_held = false;

void release_after_read() {
  // A no-op on a thread that holds nothing (a handler left over from a stopped loop runs on the
  // next open's thread).
  if (!tls_lock_held) return;
  tls_lock_held = false;
  tls_saved_thread = PyEval_SaveThread();
}

}  // namespace

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030D0000
namespace {

// The stable ABI before 3.13 declares no finalization query, but every interpreter it serves
// exports one (_Py_IsFinalizing up to 3.12, Py_IsFinalizing from 3.13): looked up once, at the
// first module's initialisation, in the interpreter's own library.
using FinalizingFn = int (*)();
std::atomic<FinalizingFn> finalizing_fn{nullptr};

FinalizingFn find_finalizing_fn() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
#ifdef _WIN32
    // sys.dllhandle is python3X.dll's handle (python3.dll only forwards the stable ABI).
    PyObject* handle = PySys_GetObject("dllhandle");  // borrowed
    void* dll = handle ? PyLong_AsVoidPtr(handle) : nullptr;
    if (!dll) PyErr_Clear();
    auto* fn = dll ? reinterpret_cast<FinalizingFn>(reinterpret_cast<void*>(
                         GetProcAddress(static_cast<HMODULE>(dll), name)))
                   : nullptr;
#else
    auto* fn = reinterpret_cast<FinalizingFn>(dlsym(RTLD_DEFAULT, name));
#endif
    if (fn) return fn;
  }
  return nullptr;
}

}  // namespace

bool init_finalizing_query() {
  if (finalizing_fn.load(std::memory_order_acquire)) return true;
  FinalizingFn fn = find_finalizing_fn();
  if (!fn) {
    PyErr_SetString(PyExc_ImportError,
                    "the interpreter exports neither Py_IsFinalizing nor _Py_IsFinalizing");
    return false;
  }
  finalizing_fn.store(fn, std::memory_order_release);
  return true;
}

bool interpreter_finalizing() noexcept {
  const FinalizingFn fn = finalizing_fn.load(std::memory_order_acquire);
  return fn != nullptr && fn() != 0;
}
#else
bool init_finalizing_query() { return true; }

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}
#endif

void io_thread_enter(const void* owner) {
  tls_owner = owner;
  if (interpreter_finalizing()) return;
  tls_outer_state = PyGILState_Ensure();
  tls_saved_thread = PyEval_SaveThread();
}

void io_thread_exit() {
  tls_owner = nullptr;
  if (tls_saved_thread == nullptr) return;
  PyThreadState* saved = tls_saved_thread;
  tls_saved_thread = nullptr;
  const bool held = tls_lock_held;
  tls_lock_held = false;
  if (interpreter_finalizing()) return;  // the interpreter owns the thread state from here
  if (!held) PyEval_RestoreThread(saved);
  PyGILState_Release(tls_outer_state);
}

bool on_io_thread_of(const void* owner) noexcept { return tls_owner == owner; }

bool on_any_io_thread() noexcept { return tls_owner != nullptr; }

bool hold_lock_for_this_read(const void* owner, const PostFn& post) {
  if (tls_owner != owner || tls_saved_thread == nullptr) return false;
  if (tls_lock_held) return true;
  PyEval_RestoreThread(tls_saved_thread);
  tls_lock_held = true;
  post(release_after_read);
  return true;
}

bool refuse_on_own_io_thread(const void* owner, const char* what, const char* where) {
  if (!on_io_thread_of(owner)) return false;
  PyErr_Format(PyExc_RuntimeError, "%s() called %s, which %s() waits for", what, where, what);
  return true;
}

bool stop_io_threads_at_exit(PyObject* fn) {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return false;
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  Py_DECREF(atexit);
  Py_XDECREF(r);
  return r != nullptr;
}

}  // namespace kavlith::py
