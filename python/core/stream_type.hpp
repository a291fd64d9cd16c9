#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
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
  // Set, with the interpreter lock, once the last reference has gone: the deallocation gives
  // the lock up while the I/O thread stops, and a callback that takes it meanwhile must not
  // run (the collector may already have cleared the owner's attributes). Read with the lock.
  bool going;
  std::uint64_t live_id;  ///< its id among the live streams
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
