#include "stream_type.hpp"

#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>

#include "binding/heap_type.hpp"
#include "binding/io_thread.hpp"
#include "binding/live_registry.hpp"
#include "crash_dump.hpp"
#include "frame_arrays.hpp"
#include "monotonic_clock.hpp"
#include "pose_convert.hpp"

namespace kavlith::py {
namespace {

using stream::FrameRing;

// Live streams: interpreter exit stops every I/O thread before finalisation, and a stream that
// goes meanwhile waits for that stop. Never destroyed, as an I/O thread may outlive statics.
LiveRegistry<StreamObject>* live_streams = new LiveRegistry<StreamObject>();

// Blocking waits give the interpreter a chance to run signal handlers (Ctrl-C) this often.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);

// Hands the waiting log entries to on_log; needs the interpreter lock and no C++ lock.
void flush_log(StreamObject* self) {
  std::vector<std::pair<bool, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(self->io->log_mutex);
    lines.swap(self->io->log_pending);
  }
  for (const auto& [is_error, text] : lines) {
    PyObject* line =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!line) {
      PyErr_WriteUnraisable(self->on_log);
      continue;
    }
    finish_call(self->on_log, PyObject_CallFunctionObjArgs(
                                  self->on_log, is_error ? Py_True : Py_False, line, nullptr));
    Py_DECREF(line);
  }
}

void frame_hook(StreamObject* self, const StreamIoState* io, const stream::FrameRecord& r) {
  if (io->going) return;  // the object may be gone
  stream::FrameStream* fs = self->stream;
  const PostFn post = [fs](std::function<void()> fn) { fs->client().post_on_io(std::move(fn)); };
  call_from_io_thread(
      self->on_frame,
      [&] {
        if (io->going) Py_RETURN_NONE;  // went while this thread waited for the lock
        PyObject* frame = frame_object(r);
        if (!frame) return frame;
        PyObject* result =
            PyObject_CallFunctionObjArgs(self->on_frame, self->owner, frame, nullptr);
        Py_DECREF(frame);
        return result;
      },
      self, post);
}

void connection_lost(StreamObject* self, const StreamIoState* io) {
  if (io->going) return;
  call_from_io_thread(self->on_close, [self, io] {
    if (io->going) Py_RETURN_NONE;
    return PyObject_CallFunctionObjArgs(self->on_close, self->owner, nullptr);
  });
}

// Open, close and release wait for the I/O thread; from inside one of the stream's own
// callbacks that would wait for the running callback itself.
bool refuse_on_own_io_thread(StreamObject* self, const char* what) {
  return kavlith::py::refuse_on_own_io_thread(
      self, what, "from one of the client's own handlers: they run on the client's I/O thread");
}

// True means a RuntimeError is set and the caller must return nullptr. open uses this, while close
// and release treat a released stream as already done and return None.
bool refuse_released(StreamObject* self) {
  if (!self->released) return false;
  PyErr_SetString(PyExc_RuntimeError, "this stream has been released");
  return true;
}

// Closes the connection and ends the I/O thread; without the interpreter lock.
void stop_client(stream::FrameStream* fs) {
  // The order matters: the connection is closed while the I/O thread still runs, and the thread is
  // ended afterwards.
  fs->client().close();
  fs->client().stop_io();
}

// The release path: stops the client, then interrupts the ring so that threads blocked in wait
// return. The caller must hold the interpreter lock, which is given up during the stop; kept, it
// would block an I/O thread that is waiting for it to run a callback, and the two would wait for
// each other.
void stop_io(StreamObject* self) {
  stream::FrameStream* fs = self->stream;
  Py_BEGIN_ALLOW_THREADS
  stop_client(fs);
  Py_END_ALLOW_THREADS
  fs->ring().interrupt();
}

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject*) {
  PyObject *owner, *on_frame, *on_close, *on_log;
  int coordinate_type, global_rotation;
  Py_ssize_t queue_size;
  long long rate_window_ns;
  long long latency_window_ns = stream::StreamOptions{}.latency_window_ns;
  if (!PyArg_ParseTuple(args, "OOOOipnL|L", &owner, &on_frame, &on_close, &on_log,
                        &coordinate_type, &global_rotation, &queue_size, &rate_window_ns,
                        &latency_window_ns)) {
    return nullptr;
  }
  if (coordinate_type < 0 || coordinate_type > kSmplAxes || queue_size < 0 ||
      rate_window_ns <= 0 || latency_window_ns <= 0) {
    PyErr_SetString(PyExc_ValueError,
                    "need coordinate_type in 0..6, queue_size >= 0, rate_window_ns > 0 and "
                    "latency_window_ns > 0");
    return nullptr;
  }
  auto* self = reinterpret_cast<StreamObject*>(type_alloc(type)(type, 0));
  if (!self) return nullptr;
  stream::StreamOptions options;
  options.coordinate_type = coordinate_type;
  options.global_rotation = global_rotation != 0;
  options.queue_size = static_cast<std::size_t>(queue_size);
  options.rate_window_ns = rate_window_ns;
  options.latency_window_ns = latency_window_ns;
  try {
    // In this order: the deallocation of a half-made stream expects no FrameStream without
    // its state.
    self->io = new StreamIoState();
    self->stream = new stream::FrameStream(options);
  } catch (const std::exception& e) {
    Py_DECREF(self);
    PyErr_Format(PyExc_RuntimeError, "the stream could not be created: %s", e.what());
    return nullptr;
  }
  Py_INCREF(owner);
  Py_INCREF(on_frame);
  Py_INCREF(on_close);
  Py_INCREF(on_log);
  self->owner = owner;
  self->on_frame = on_frame;
  self->on_close = on_close;
  self->on_log = on_log;

  crash_dump::install();
  stream::FrameStream* fs = self->stream;
  StreamIoState* io = self->io;
  fs->client().set_io_thread_hooks(
      [self] {
        crash_dump::prepare_thread();
        io_thread_enter(self);
      },
      [] { io_thread_exit(); });
  fs->set_frame_hook([self, io](const stream::FrameRecord& r) { frame_hook(self, io, r); });
  fs->client().set_exception_close_callback([self, io] { connection_lost(self, io); });
  if (on_log != Py_None) {
    fs->set_log([self, io, fs](bool is_error, std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(io->log_mutex);
        io->log_pending.emplace_back(is_error, std::string(line));
      }
      // Delivered from the event loop, outside the logger's lock; entries written on the
      // caller's thread (during open and close) are delivered when that call returns.
      if (fs->client().on_io_thread()) {
        fs->client().post_on_io([self, io] {
          with_lock_on_io_thread([self, io] {
            if (!io->going) flush_log(self);
          });
        });
      }
    });
  }
  try {
    self->live_id = live_streams->add(self);
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

// Every Python object the stream holds, for the cyclic garbage collector. There is no
// tp_clear: the I/O thread may call on_frame, on_close and on_log until the stream is stopped,
// so they stay until it goes; any cycle through a stream also runs through those objects (or
// what they refer to), and clearing one of them breaks it. Clearing them drops the stream, whose
// deallocation then calls none of them again (the collector may have cleared them already).
int stream_traverse(StreamObject* self, visitproc visit, void* arg) {
  // Py_VISIT skips null pointers, so a collection that meets a partly built stream is harmless.
  Py_VISIT(self->owner);
  Py_VISIT(self->on_frame);
  Py_VISIT(self->on_close);
  Py_VISIT(self->on_log);
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(reinterpret_cast<PyObject*>(self))));  // from 3.9 on, instances of a heap type own a reference to it
#endif
  return 0;
}

void stream_dealloc(StreamObject* self) {
  PyObject_GC_UnTrack(self);
  stream::FrameStream* fs = self->stream;
  StreamIoState* io = self->io;
  if (fs) {
    // No Python call and no use of this object from here on. Collected in a cycle, its owner
    // and callables may already be cleared while the lock is given up below for the I/O thread
    // to stop; collected inside one of its own callbacks, it is freed before that thread is done.
    io->going = true;
    fs->enable_frame_hook(false);
    // An atexit shutdown that is stopping this stream right now is waited for before the
    // stream goes.
    const auto id = self->live_id;
    live_streams->remove(id);
    if (fs->client().on_io_thread()) {
      // Collected inside its own callback: the thread cannot join itself, so the destruction
      // moves to a thread of its own, which joins once the callback returns.
      fs->client().close();
      std::thread([fs, io, id] {
        live_streams->wait_for_calls(id);
        delete fs;
        delete io;
      }).detach();
    } else {
      Py_BEGIN_ALLOW_THREADS
      live_streams->wait_for_calls(id);
      delete fs;
      Py_END_ALLOW_THREADS
      delete io;
    }
  } else {
    delete io;
  }
  Py_XDECREF(self->owner);
  Py_XDECREF(self->on_frame);
  Py_XDECREF(self->on_close);
  Py_XDECREF(self->on_log);
  free_instance(reinterpret_cast<PyObject*>(self));
}

// Connects and returns the client's result code. Without a host argument, host stays null and the
// client's open overload without a host is used.
PyObject* stream_open(StreamObject* self, PyObject* args) {
  int port;
  const char* name;
  Py_ssize_t name_len;
  long long uid;
  const char* host = nullptr;
  Py_ssize_t host_len = 0;
  if (!PyArg_ParseTuple(args, "is#L|s#", &port, &name, &name_len, &uid, &host, &host_len)) {
    return nullptr;
  }
  // The cast to uint16_t below would wrap silently: 70000 would become port 4464.
  if (port < 0 || port > 65535) {
    PyErr_Format(PyExc_ValueError, "port must be in 0..65535, not %d", port);
    return nullptr;
  }
  if (refuse_released(self) || refuse_on_own_io_thread(self, "open")) return nullptr;
  std::int32_t code;
  stream::FrameStream* fs = self->stream;
  // name and host point into objects held by the args tuple, which the caller keeps alive for the
  // whole call, so they stay valid while other Python threads run.
  Py_BEGIN_ALLOW_THREADS
  const std::string_view hello_name(name, static_cast<std::size_t>(name_len));
  code = host == nullptr
             ? fs->client().open(static_cast<std::uint16_t>(port), hello_name, uid)
             : fs->client().open(std::string_view(host, static_cast<std::size_t>(host_len)),
                                 static_cast<std::uint16_t>(port), hello_name, uid);
  Py_END_ALLOW_THREADS
  if (self->on_log != Py_None) flush_log(self);
  // A failed connection comes back as a code, not as an exception; exceptions are for bad
  // arguments, a released stream or a call from the stream's own I/O thread.
  return PyLong_FromLong(code);
}

// Leaves released false and the stream registered, so a later open is not refused; release is the
// final form.
PyObject* stream_close(StreamObject* self, PyObject*) {
  if (self->released) Py_RETURN_NONE;
  if (refuse_on_own_io_thread(self, "close")) return nullptr;
  stream::FrameStream* fs = self->stream;
  Py_BEGIN_ALLOW_THREADS
  fs->client().close();
  Py_END_ALLOW_THREADS
  fs->ring().interrupt();
  if (self->on_log != Py_None) flush_log(self);
  Py_RETURN_NONE;
}

PyObject* stream_release(StreamObject* self, PyObject*) {
  if (self->released) Py_RETURN_NONE;
  if (refuse_on_own_io_thread(self, "release")) return nullptr;
  // Set before stop_io gives up the interpreter lock, so that a second release from another thread
  // returns at once and an open is refused while the stop is under way.
  self->released = true;
  // From here on the shutdown at exit no longer has this stream on its list; the stop below is
  // this call's own.
  live_streams->remove(self->live_id);
  // The FrameStream itself stays until the object goes: its queued frames stay readable and
  // wakers registered with its ring stay valid.
  stop_io(self);
  if (self->on_log != Py_None) flush_log(self);
  Py_RETURN_NONE;
}

PyObject* stream_enable_frame_hook(StreamObject* self, PyObject* arg) {
  // PyObject_IsTrue may run the argument's own __bool__, so it can fail with -1 and an exception
  // set.
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  self->stream->enable_frame_hook(on != 0);
  Py_RETURN_NONE;
}

PyObject* stream_latest(StreamObject* self, PyObject*) {
  // The record is copied to the stack first, so the arrays are built from data the I/O thread
  // cannot change.
  stream::FrameRecord r;
  if (!self->stream->latest(&r)) Py_RETURN_NONE;
  return frame_object(r);
}

PyObject* stream_read(StreamObject* self, PyObject* arg) {
  const Py_ssize_t max = PyLong_AsSsize_t(arg);
  // -1 is both the error value and a possible argument, so the pending exception tells them apart;
  // a real -1 falls through to the ValueError below. 0 is allowed and yields a count of 0 with
  // empty arrays.
  if (max == -1 && PyErr_Occurred()) return nullptr;
  if (max < 0) {
    PyErr_SetString(PyExc_ValueError, "max_frames must be >= 0");
    return nullptr;
  }
  return read_batch(self->stream->ring(), static_cast<std::size_t>(max));
}

PyObject* stream_pop(StreamObject* self, PyObject*) {
  stream::FrameRecord r;
  // An empty queue gives None at once; callers that want to block use wait first, and another
  // reader may still take the frame in between.
  if (!self->stream->ring().pop_one(&r)) Py_RETURN_NONE;
  return frame_object(r);
}

// The caller reads epoch() beforehand and passes it in, so an interrupt that lands between that
// read and this wait is noticed, not lost. Frames are not taken here, only waited for.
PyObject* stream_wait(StreamObject* self, PyObject* args) {
  unsigned long long epoch;
  double timeout_s;
  Py_ssize_t min_frames = 1;
  if (!PyArg_ParseTuple(args, "Kd|n", &epoch, &timeout_s, &min_frames)) return nullptr;
  if (min_frames < 1) {
    PyErr_Format(PyExc_ValueError, "min_frames must be >= 1, not %zd", min_frames);
    return nullptr;
  }
  FrameRing& ring = self->stream->ring();
  const auto start = FrameRing::Clock::now();
  // Beyond a year (or NaN) is no limit: converting it would overflow the clock's range.
  const bool unlimited = !(timeout_s >= 0 && timeout_s <= 3.2e7);
  // Computed once, so the slices below add up to timeout_s and no more. For an unlimited wait,
  // time_point::max() lies beyond any slice end, so the loop leaves through frames, an interrupt
  // or a signal handler's exception.
  const auto deadline = unlimited ? FrameRing::Clock::time_point::max()
                                  : start + std::chrono::duration_cast<FrameRing::Clock::duration>(
                                                std::chrono::duration<double>(timeout_s));
  for (;;) {
    // With a timeout of 0.12 s the slices end at about 50, 100 and 120 ms; the last one equals the
    // deadline, and its timeout is the one reported. With a timeout of 0 the first slice already
    // ends at the deadline, so the ring is checked once without blocking.
    const auto slice_end = std::min(deadline, FrameRing::Clock::now() + kSignalCheck);
    FrameRing::WaitResult result;
    Py_BEGIN_ALLOW_THREADS
    result = ring.wait_until(epoch, slice_end, static_cast<std::size_t>(min_frames));
    Py_END_ALLOW_THREADS
    if (result != FrameRing::WaitResult::kTimedOut || slice_end == deadline) {
      return PyLong_FromLong(static_cast<long>(result));
    }
    // Reached when a slice ran out before the deadline. Python runs signal handlers on the main
    // thread alone, so elsewhere this does nothing; an exception such as KeyboardInterrupt ends
    // the wait.
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
}

PyObject* stream_epoch(StreamObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(self->stream->ring().epoch());
}

PyObject* stream_interrupt(StreamObject* self, PyObject*) {
  self->stream->ring().interrupt();
  Py_RETURN_NONE;
}

// Null until init_stream_type creates it; stream_stats builds its results from it.
PyTypeObject* StatsType = nullptr;

// Returns a new reference either way, None for a missing value, so stream_stats can hand over its
// items alike; null means the integer could not be created.
PyObject* optional_ns(const std::optional<std::int64_t>& ns) {
  if (!ns) Py_RETURN_NONE;
  return PyLong_FromLongLong(*ns);
}

PyObject* optional_float(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

PyObject* stream_stats(StreamObject* self, PyObject*) {
  stream::FrameStream* fs = self->stream;
  const stream::StatsSnapshot s = fs->stats();
  std::optional<std::int64_t> age_ns;
  if (s.latest_received_ns) {
    // The clock is read after the snapshot was taken; the lower bound of 0 keeps the age from
    // going negative should the clock read earlier than the arrival time.
    age_ns = std::max<std::int64_t>(0, stream::monotonic_ns() - *s.latest_received_ns);
  }
  // Created before the items, so a failure here has nothing else to release.
  PyObject* stats = PyStructSequence_New(StatsType);
  if (!stats) return nullptr;
  // The order must match stats_fields entry by entry, since values are stored by position; a new
  // field goes at the same place in both lists. Windows are converted from nanoseconds to seconds,
  // so 5000000000 becomes 5.0.
  PyObject* items[] = {
      PyLong_FromUnsignedLongLong(s.received),
      PyLong_FromUnsignedLongLong(fs->ring().dropped()),
      PyLong_FromSsize_t(static_cast<Py_ssize_t>(fs->ring().size())),
      PyFloat_FromDouble(s.rate_hz),
      PyFloat_FromDouble(static_cast<double>(fs->rate_window_ns()) / 1e9),
      optional_ns(s.latest_received_ns),
      optional_ns(s.latest_lag_ns),
      optional_ns(age_ns),
      optional_float(s.timing.clock_offset_s),
      optional_float(s.timing.clock_drift_ppm),
      optional_float(s.timing.clock_uncertainty_s),
      PyLong_FromUnsignedLongLong(s.timing.clock_steps),
      optional_float(s.timing.latency_p50_s),
      optional_float(s.timing.latency_p99_s),
      optional_float(s.timing.jitter_s),
      optional_float(s.timing.nominal_rate_hz),
      PyLong_FromUnsignedLongLong(s.timing.missing_frames),
      PyLong_FromUnsignedLongLong(s.timing.duplicates),
      PyLong_FromUnsignedLongLong(s.timing.reordered),
      optional_float(s.timing.clock_drift_uncertainty_ppm),
      PyBool_FromLong(s.timing.clock_drift_settled),
      PyLong_FromUnsignedLongLong(s.timing.latency_samples),
      PyFloat_FromDouble(static_cast<double>(fs->latency_window_ns()) / 1e9),
  };
  bool ok = true;
  // The loop goes on after a null item, because SetItem takes over each reference; stopping early
  // would leak the items not yet stored.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(items)); ++i) {
    // A slot left NULL after a failure is accepted by the deallocation.
    if (items[i]) PyStructSequence_SetItem(stats, i, items[i]);
    ok = ok && items[i];
  }
  // Drops the partial result together with the items it now owns, leaving null to return with the
  // exception set.
  if (!ok) Py_CLEAR(stats);
  return stats;
}

PyObject* stream_on_io_thread(StreamObject* self, PyObject*) {
  return PyBool_FromLong(on_io_thread_of(self));
}

// The signature lines ("--" ends them) give help() and inspect.signature the parameters.
PyDoc_STRVAR(open_doc,
             "open($self, port, name, uid, host=None, /)\n--\n\n"
             "Connects to ws://localhost:port (or ws://host:port; an IPv6 address bare) with\n"
             "the hello {name, uid} (name as bytes) and\n"
             "waits up to 800 ms; returns the result code (0 connected, 1 already connected,\n"
             "2 failed, 3 closed while opening). Never from the stream's own I/O thread.");
PyDoc_STRVAR(close_doc,
             "close($self, /)\n--\n\n"
             "Closes the connection (1000) and ends the I/O thread; wakes every wait.");
PyDoc_STRVAR(release_doc,
             "release($self, /)\n--\n\n"
             "Stops the I/O thread for good; queued frames stay readable. Idempotent.");
PyDoc_STRVAR(enable_frame_hook_doc,
             "enable_frame_hook($self, on, /)\n--\n\n"
             "Whether on_frame(owner, frame) runs for each frame, on the I/O thread.");
PyDoc_STRVAR(latest_doc,
             "latest($self, /)\n--\n\n"
             "The latest frame (the package's Frame), or None before the first.");
PyDoc_STRVAR(read_doc,
             "read($self, max_frames, /)\n--\n\n"
             "Takes up to max_frames queued frames as (count, translation, quaternions,\n"
             "contact_index, timestamp, received_ns, sequence, capture_ns); the arrays may be\n"
             "longer than count when another reader took frames meanwhile.");
PyDoc_STRVAR(pop_doc,
             "pop($self, /)\n--\n\n"
             "Takes the oldest queued frame, or returns None when nothing is queued.");
PyDoc_STRVAR(wait_doc,
             "wait($self, epoch, timeout_s, min_frames=1, /)\n--\n\n"
             "Waits without the interpreter lock until min_frames frames are queued (capped at\n"
             "the queue's size; WAIT_FRAMES), the\n"
             "epoch moves on from epoch (WAIT_INTERRUPTED) or timeout_s passes\n"
             "(WAIT_TIMED_OUT); a negative timeout_s waits without limit. Ctrl-C interrupts it.");
PyDoc_STRVAR(epoch_doc,
             "epoch($self, /)\n--\n\n"
             "The interrupt count: close, release and interrupt() move it on.");
PyDoc_STRVAR(interrupt_doc,
             "interrupt($self, /)\n--\n\n"
             "Moves the epoch on and wakes every wait.");
PyDoc_STRVAR(stats_doc,
             "stats($self, /)\n--\n\n"
             "The frame counters now, as a StreamStats.");
PyDoc_STRVAR(on_io_thread_doc,
             "on_io_thread($self, /)\n--\n\n"
             "True on this stream's own I/O thread (inside its callbacks).");

// The casts are needed because the functions take a StreamObject* where CPython expects a
// PyObject*. The flag decides the second argument: a tuple for METH_VARARGS, the single object for
// METH_O, null for METH_NOARGS.
PyMethodDef stream_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(stream_open), METH_VARARGS, open_doc},
    {"close", reinterpret_cast<PyCFunction>(stream_close), METH_NOARGS, close_doc},
    {"release", reinterpret_cast<PyCFunction>(stream_release), METH_NOARGS, release_doc},
    {"enable_frame_hook", reinterpret_cast<PyCFunction>(stream_enable_frame_hook), METH_O,
     enable_frame_hook_doc},
    {"latest", reinterpret_cast<PyCFunction>(stream_latest), METH_NOARGS, latest_doc},
    {"read", reinterpret_cast<PyCFunction>(stream_read), METH_O, read_doc},
    {"pop", reinterpret_cast<PyCFunction>(stream_pop), METH_NOARGS, pop_doc},
    {"wait", reinterpret_cast<PyCFunction>(stream_wait), METH_VARARGS, wait_doc},
    {"epoch", reinterpret_cast<PyCFunction>(stream_epoch), METH_NOARGS, epoch_doc},
    {"interrupt", reinterpret_cast<PyCFunction>(stream_interrupt), METH_NOARGS, interrupt_doc},
    {"stats", reinterpret_cast<PyCFunction>(stream_stats), METH_NOARGS, stats_doc},
    {"on_io_thread", reinterpret_cast<PyCFunction>(stream_on_io_thread), METH_NOARGS,
     on_io_thread_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Positions here are those of items in stream_stats. Moving one of the first seven would change
// what tuple unpacking gives callers, so additions belong after them; the null entry ends the
// list.
PyStructSequence_Field stats_fields[] = {
    {"received", "frames received since the stream was created"},
    {"dropped", "frames the full queue discarded (oldest first)"},
    {"queued", "frames waiting in the queue"},
    {"rate_hz", "frames per second over the last window_s seconds"},
    {"window_s", "the span of rate_hz, in seconds"},
    {"latest_received_ns", "time.monotonic_ns() at the latest frame's arrival; None before it"},
    {"latest_lag_ns",
     "how long after its timestamp (read as wall-clock milliseconds) the latest frame arrived, "
     "when that stamp lies within a day of this machine's clock; None otherwise"},
    {"latest_age_ns", "time since the latest frame arrived (never negative); None before it"},
    {"clock_offset_s", "the capture clock minus this machine's wall clock, in seconds"},
    {"clock_drift_ppm", "how much faster the capture clock runs, in parts per million"},
    {"clock_uncertainty_s", "how far the least-delayed frames lie from the clock mapping"},
    {"clock_steps", "steps of the capture clock seen (the mapping started over)"},
    {"latency_p50_s", "median arrival minus mapped capture time over latency_window_s"},
    {"latency_p99_s", "99th percentile of the same"},
    {"jitter_s", "smoothed interarrival jitter"},
    {"nominal_rate_hz", "frames per second of the capture timestamps"},
    {"missing_frames", "frames missing from the sequence of capture timestamps"},
    {"duplicates", "frames whose capture slot had already arrived"},
    {"reordered", "frames that arrived after a newer one"},
    {"clock_drift_uncertainty_ppm", "half-width of clock_drift_ppm's 95 % interval, in ppm"},
    {"clock_drift_settled", "True once that half-width is 20 ppm or less"},
    {"latency_samples", "frames the latency percentiles rest on"},
    {"latency_window_s", "the span of the latency percentiles, in seconds"},
    {nullptr, nullptr},
};

// The first seven unpack and index as the tuple stats() returned before latest_age_ns was
// added; the later ones are reached by name only.
PyStructSequence_Desc stats_desc = {
    "kavlith_ws_sdk._core.StreamStats",
    "A snapshot of one stream's frame counters (times in nanoseconds).",
    stats_fields,
    7,
};

}  // namespace

// Both types are null until init_stream_type has succeeded. StatsType is local to this file, so
// the function is how the module reaches it.
PyTypeObject* StreamType = nullptr;
PyTypeObject* StreamStatsType() { return StatsType; }

// Creates both types; false means an exception is set and the module's import must fail.
bool init_stream_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(
           "Stream(owner, on_frame, on_close, on_log, coordinate_type, global_rotation, "
           "queue_size, rate_window_ns, latency_window_ns=10000000000)\n--\n\n"
           "One client's native frame path (private to kavlith_ws_sdk): on its I/O thread,\n"
           "on_frame(owner, frame) while the frame hook is enabled, on_close(owner) for a\n"
           "connection lost after open returned, on_log(is_error, line) unless None.")},
      {Py_tp_new, reinterpret_cast<void*>(stream_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
      {Py_tp_methods, stream_methods},
      {0, nullptr},
  };
  // The GC flag requires the traverse slot above. Py_TPFLAGS_BASETYPE is absent, so Python code
  // cannot subclass Stream.
  static PyType_Spec spec = {"kavlith_ws_sdk._core.Stream", sizeof(StreamObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  StreamType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!StreamType) return false;
  StatsType = PyStructSequence_NewType(&stats_desc);
  return StatsType != nullptr;
}

void shutdown_all_streams() {
  // Calls stop_client and not stop_io, whose lock macros require the interpreter lock to be held;
  // the callback touches just the C++ side of the stream.
  live_streams->shutdown_all([](StreamObject* self) { stop_client(self->stream); });
}

}  // namespace kavlith::py
