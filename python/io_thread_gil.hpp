#pragma once

// The interpreter lock on a client's I/O thread, for the raw module and Client alike. The
// thread keeps one Python thread state for its whole life (creating one per callback costs more
// than the rest of the frame path), and frame callbacks take the lock once per socket read: a
// handler queued on the event loop behind the one delivering the read's frames gives it back.
// Taken per frame, a busy main thread (which hands the lock over only every switch interval)
// would let one frame through per hand-over.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>

namespace kavlith::py {

bool interpreter_finalizing() noexcept;

/// Runs first on the I/O thread: records owner and creates the thread's Python thread state.
void io_thread_enter(const void* owner);
/// Runs last on the I/O thread: gives the lock back if held and drops the thread state.
void io_thread_exit();

/// True on the I/O thread that io_thread_enter(owner) prepared.
bool on_io_thread_of(const void* owner) noexcept;

/// True on any stream's I/O thread.
bool on_any_io_thread() noexcept;

/// Takes the lock on the owner's I/O thread until the event loop runs the handler post queues
/// (post must queue on that loop). Returns false on any other thread, where the caller must
/// use PyGILState_Ensure instead.
bool hold_lock_for_this_read(const void* owner,
                             const std::function<void(std::function<void()>)>& post);

/// Registers fn (borrowed) with atexit, where each module stops its clients' I/O threads while
/// the interpreter is still whole. False with an exception set on failure.
bool stop_io_threads_at_exit(PyObject* fn);

}  // namespace kavlith::py
