#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame_stream.hpp"

namespace kavlith::py {

/// _core.Stream: one FrameStream and the Python callables its I/O thread calls.
struct StreamObject {
  PyObject_HEAD stream::FrameStream* stream;
  bool released;
  // Strong references for the object's whole life: the I/O thread may call them until the
  // stream is stopped.
  PyObject* owner;     ///< passed first to each callable (the package passes a weak reference)
  PyObject* on_frame;  ///< on_frame(owner, frame), while the frame hook is enabled
  PyObject* on_close;  ///< on_close(owner), for a connection lost after open returned
  PyObject* on_log;    ///< on_log(is_error, line), or None for silence
  // Log entries wait here for a moment without other locks: the library logs under its own
  // logger lock, where waiting for the interpreter lock could deadlock.
  std::mutex* log_mutex;
  std::vector<std::pair<bool, std::string>>* log_pending;
};

extern PyTypeObject* StreamType;

/// Readies StreamType; false with an exception set.
bool init_stream_type();

/// Stops the I/O thread of every live stream; for the atexit hook.
void shutdown_all_streams();

}  // namespace kavlith::py
