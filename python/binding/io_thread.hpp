#pragma once

// Python on a client's I/O thread, for the raw module and Client alike: the thread's own Python
// thread state, the interpreter lock for each call into Python (the trampoline), and the refusal
// of calls that would wait for the very thread they run on.
//
// The thread keeps one Python thread state for its whole life (creating one per callback costs
// more than the rest of the frame path), and frame callbacks take the lock once per socket read:
// a handler queued on the event loop behind the one delivering the read's frames gives it back.
// Taken per frame, a busy main thread (which hands the lock over only every switch interval)
// would let one frame through per hand-over.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <utility>

namespace kavlith::py {

/// Queues a handler on one client's event loop.
using PostFn = std::function<void(std::function<void()>)>;

/// Prepares interpreter_finalizing(); called by each module's initialisation. False with an
/// exception set if the interpreter offers no way to ask.
bool init_finalizing_query();
/// True once the interpreter is finalizing: its lock may no longer be taken from our threads.
bool interpreter_finalizing() noexcept;

/// Runs first on the I/O thread: records owner and creates the thread's Python thread state.
void io_thread_enter(const void* owner);
/// Runs last on the I/O thread: gives the lock back if held and drops the thread state.
void io_thread_exit();

/// True on the I/O thread that io_thread_enter(owner) prepared.
bool on_io_thread_of(const void* owner) noexcept;

/// True on any client's I/O thread.
bool on_any_io_thread() noexcept;

/// Takes the lock on the owner's I/O thread until the event loop runs the handler post queues
/// (post must queue on that loop). Returns false on any other thread, where the caller must
/// use PyGILState_Ensure instead.
bool hold_lock_for_this_read(const void* owner, const PostFn& post);

/**
 * @brief The interpreter lock for one callback on an I/O thread, released on scope exit.
 *
 * The default takes it for this callback alone. With an owner and its loop's post function, a
 * callback on that owner's own I/O thread keeps it for the rest of the socket read (frames);
 * on any other thread it falls back to the default.
 */
class IoThreadLock {
 public:
  IoThreadLock() : state_(PyGILState_Ensure()) {}
  IoThreadLock(const void* owner, const PostFn& post)
      : held_for_read_(hold_lock_for_this_read(owner, post)) {
    if (!held_for_read_) state_ = PyGILState_Ensure();
  }
  ~IoThreadLock() {
    if (!held_for_read_) PyGILState_Release(state_);
  }
  IoThreadLock(const IoThreadLock&) = delete;
  IoThreadLock& operator=(const IoThreadLock&) = delete;

 private:
  bool held_for_read_ = false;
  PyGILState_STATE state_{};
};

/// Ends one call of fn: drops result (a new reference, or NULL with the exception the call
/// set) and reports a failure through PyErr_WriteUnraisable, where sys.unraisablehook shows it.
/// Needs the interpreter lock.
inline void finish_call(PyObject* fn, PyObject* result) {
  if (!result) PyErr_WriteUnraisable(fn);
  Py_XDECREF(result);
}

/**
 * @brief The trampoline of every call from an I/O thread into Python: unless the interpreter
 *        is finalizing (the thread may no longer take the lock), takes the lock (lock_args, as
 *        for IoThreadLock), runs call() and finishes it as finish_call(fn, ...) does.
 * @param call returns fn's result: a new reference, or NULL with an exception set; it drops
 *             every reference it made on the way.
 * @remark Never hold a C++ mutex around this: it waits for the interpreter lock.
 */
template <typename Call, typename... LockArgs>
void call_from_io_thread(PyObject* fn, Call&& call, LockArgs&&... lock_args) {
  if (interpreter_finalizing()) return;
  IoThreadLock lock(std::forward<LockArgs>(lock_args)...);
  finish_call(fn, call());
}

/// With the interpreter lock on an I/O thread (IoThreadLock), unless it is finalizing: for a
/// callback that calls several times (each ended with finish_call).
template <typename Body>
void with_lock_on_io_thread(Body&& body) {
  if (interpreter_finalizing()) return;
  IoThreadLock lock;
  body();
}

/// The refusal of a call that waits for the owner's I/O thread (open, close, release) made
/// from that thread, inside one of its own callbacks: it would wait for itself. On that thread
/// sets RuntimeError "<what>() called <where>, which <what>() waits for" and returns true.
bool refuse_on_own_io_thread(const void* owner, const char* what, const char* where);

/// Registers fn (borrowed) with atexit, where each module stops its clients' I/O threads while
/// the interpreter is still whole. False with an exception set on failure.
bool stop_io_threads_at_exit(PyObject* fn);

}  // namespace kavlith::py
