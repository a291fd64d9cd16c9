#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame_stream.hpp"

namespace kavlith::py {

/// What a stream's I/O thread touches besides the Python object: it stays until the
/// FrameStream has gone (its thread ended), while the object may go first. A stream collected
/// inside one of its own callbacks is freed before that callback returns, and its thread then
/// still finishes the event it was handling (a close writes its log line after the close
/// callback) and the handlers queued behind it.
struct StreamIoState {
  // Set once the last reference has gone, before the interpreter lock is given up for the
  // I/O thread to stop: from then on no Python callable is called and the object is not
  // touched (the collector may already have cleared the owner's attributes, or the object may
  // be freed).
  std::atomic<bool> going{false};
  // Log entries wait here for a moment without other locks: the library logs under its own
  // logger lock, where waiting for the interpreter lock could deadlock.
  std::mutex log_mutex;
  std::vector<std::pair<bool, std::string>> log_pending;
};

/// _core.Stream: one FrameStream and the Python callables its I/O thread calls.
struct StreamObject {
  PyObject_HEAD stream::FrameStream* stream;
  StreamIoState* io;
  bool released;
  std::uint64_t live_id;  ///< its id among the live streams
  // Strong references for the object's whole life: the I/O thread may call them until the
  // stream is stopped.
  PyObject* owner;     ///< passed first to each callable (the package passes a weak reference)
  PyObject* on_frame;  ///< on_frame(owner, frame), while the frame hook is enabled
  PyObject* on_close;  ///< on_close(owner), for a connection lost after open returned
  PyObject* on_log;    ///< on_log(is_error, line), or None for silence
};

// One type object per process, made with PyType_FromSpec (a heap type) when the module loads: the
// module is loaded once per process (single-phase initialisation, no subinterpreters), and
// Waker's argument check needs the type without a module at hand (which Python 3.8 cannot give
// a method: PyType_GetModule came with 3.9).
extern PyTypeObject* StreamType;

/// _core.StreamStats, what Stream.stats() returns: a struct sequence that unpacks as the
/// seven-tuple (received, dropped, queued, rate_hz, window_s, latest_received_ns,
/// latest_lag_ns), with latest_age_ns by name.
PyTypeObject* StreamStatsType();

/// Readies StreamType and StreamStatsType(); false with an exception set.
bool init_stream_type();

/// Stops the I/O thread of every live stream; for the atexit hook.
void shutdown_all_streams();

}  // namespace kavlith::py
