#include "stream_type.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "crash_dump.hpp"
#include "frame_arrays.hpp"
#include "io_thread_gil.hpp"

namespace kavlith::py {
namespace {

using stream::FrameRing;

// Live streams, so that interpreter exit can stop every I/O thread before finalisation.
// Touched only with the interpreter lock held.
std::set<StreamObject*>* live_streams = new std::set<StreamObject*>();

// Blocking waits give the interpreter a chance to run signal handlers (Ctrl-C) this often.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);

void call_unraisable(PyObject* fn, PyObject* result) {
  if (!result) PyErr_WriteUnraisable(fn);
  Py_XDECREF(result);
}

// Hands the waiting log entries to on_log; needs the interpreter lock and no C++ lock.
void flush_log(StreamObject* self) {
  std::vector<std::pair<bool, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(*self->log_mutex);
    lines.swap(*self->log_pending);
  }
  for (const auto& [is_error, text] : lines) {
    PyObject* line =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!line) {
      PyErr_WriteUnraisable(self->on_log);
      continue;
    }
    call_unraisable(self->on_log, PyObject_CallFunctionObjArgs(
                                      self->on_log, is_error ? Py_True : Py_False, line, nullptr));
    Py_DECREF(line);
  }
}

void flush_log_on_io(StreamObject* self) {
  if (interpreter_finalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  flush_log(self);
  PyGILState_Release(state);
}

void frame_hook(StreamObject* self, const stream::FrameRecord& r) {
  if (interpreter_finalizing()) return;
  stream::FrameStream* fs = self->stream;
  const bool own = hold_lock_for_this_read(
      self, [fs](std::function<void()> fn) { fs->client().post_on_io(std::move(fn)); });
  PyGILState_STATE state{};
  if (!own) state = PyGILState_Ensure();
  PyObject* frame = frame_object(r);
  if (frame) {
    call_unraisable(self->on_frame,
                    PyObject_CallFunctionObjArgs(self->on_frame, self->owner, frame, nullptr));
    Py_DECREF(frame);
  } else {
    PyErr_WriteUnraisable(self->on_frame);
  }
  if (!own) PyGILState_Release(state);
}

void connection_lost(StreamObject* self) {
  if (interpreter_finalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  call_unraisable(self->on_close,
                  PyObject_CallFunctionObjArgs(self->on_close, self->owner, nullptr));
  PyGILState_Release(state);
}

// Open, close and release wait for the I/O thread; from inside one of the stream's own
// callbacks that would wait for the running callback itself.
bool refuse_on_own_io_thread(StreamObject* self, const char* what) {
  if (!on_io_thread_of(self)) return false;
  PyErr_Format(PyExc_RuntimeError,
               "%s() called on the stream's own I/O thread, which %s() waits for", what, what);
  return true;
}

bool refuse_released(StreamObject* self) {
  if (!self->released) return false;
  PyErr_SetString(PyExc_RuntimeError, "this stream has been released");
  return true;
}

void stop_io(StreamObject* self) {
  stream::FrameStream* fs = self->stream;
  Py_BEGIN_ALLOW_THREADS
  fs->client().close();
  fs->client().stop_io();
  Py_END_ALLOW_THREADS
  fs->ring().interrupt();
}

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject*) {
  PyObject *owner, *on_frame, *on_close, *on_log;
  int coordinate_type, global_rotation;
  Py_ssize_t queue_size;
  long long rate_window_ns;
  if (!PyArg_ParseTuple(args, "OOOOipnL", &owner, &on_frame, &on_close, &on_log, &coordinate_type,
                        &global_rotation, &queue_size, &rate_window_ns)) {
    return nullptr;
  }
  if (coordinate_type < 0 || coordinate_type > 5 || queue_size < 0 || rate_window_ns <= 0) {
    PyErr_SetString(PyExc_ValueError,
                    "need coordinate_type in 0..5, queue_size >= 0 and rate_window_ns > 0");
    return nullptr;
  }
  auto* self = reinterpret_cast<StreamObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  stream::StreamOptions options;
  options.coordinate_type = coordinate_type;
  options.global_rotation = global_rotation != 0;
  options.queue_size = static_cast<std::size_t>(queue_size);
  options.rate_window_ns = rate_window_ns;
  try {
    self->stream = new stream::FrameStream(options);
    self->log_mutex = new std::mutex();
    self->log_pending = new std::vector<std::pair<bool, std::string>>();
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
  fs->client().set_io_thread_hooks(
      [self] {
        crash_dump::prepare_thread();
        io_thread_enter(self);
      },
      [] { io_thread_exit(); });
  fs->set_frame_hook([self](const stream::FrameRecord& r) { frame_hook(self, r); });
  fs->client().set_exception_close_callback([self] { connection_lost(self); });
  if (on_log != Py_None) {
    fs->set_log([self, fs](bool is_error, std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(*self->log_mutex);
        self->log_pending->emplace_back(is_error, std::string(line));
      }
      // Delivered from the event loop, outside the logger's lock; entries written on the
      // caller's thread (during open and close) are delivered when that call returns.
      if (fs->client().on_io_thread()) fs->client().post_on_io([self] { flush_log_on_io(self); });
    });
  }
  live_streams->insert(self);
  return reinterpret_cast<PyObject*>(self);
}

void stream_dealloc(StreamObject* self) {
  live_streams->erase(self);
  stream::FrameStream* fs = self->stream;
  if (fs) {
    if (fs->client().on_io_thread()) {
      // Collected inside its own callback: the thread cannot join itself, so the destruction
      // moves to a thread of its own, which joins once the callback returns.
      fs->client().close();
      std::thread([fs] { delete fs; }).detach();
    } else {
      Py_BEGIN_ALLOW_THREADS
      delete fs;
      Py_END_ALLOW_THREADS
    }
  }
  delete self->log_mutex;
  delete self->log_pending;
  Py_XDECREF(self->owner);
  Py_XDECREF(self->on_frame);
  Py_XDECREF(self->on_close);
  Py_XDECREF(self->on_log);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(reinterpret_cast<PyObject*>(self));
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* stream_open(StreamObject* self, PyObject* args) {
  int port;
  const char* name;
  Py_ssize_t name_len;
  long long uid;
  if (!PyArg_ParseTuple(args, "is#L", &port, &name, &name_len, &uid)) return nullptr;
  if (port < 0 || port > 65535) {
    PyErr_Format(PyExc_ValueError, "port must be in 0..65535, not %d", port);
    return nullptr;
  }
  if (refuse_released(self) || refuse_on_own_io_thread(self, "open")) return nullptr;
  std::int32_t code;
  stream::FrameStream* fs = self->stream;
  Py_BEGIN_ALLOW_THREADS
  code = fs->client().open(static_cast<std::uint16_t>(port),
                           std::string_view(name, static_cast<std::size_t>(name_len)), uid);
  Py_END_ALLOW_THREADS
  if (self->on_log != Py_None) flush_log(self);
  return PyLong_FromLong(code);
}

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
  self->released = true;
  live_streams->erase(self);
  // The FrameStream itself stays until the object goes: its queued frames stay readable and
  // wakers registered with its ring stay valid.
  stop_io(self);
  if (self->on_log != Py_None) flush_log(self);
  Py_RETURN_NONE;
}

PyObject* stream_enable_frame_hook(StreamObject* self, PyObject* arg) {
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  self->stream->enable_frame_hook(on != 0);
  Py_RETURN_NONE;
}

PyObject* stream_latest(StreamObject* self, PyObject*) {
  stream::FrameRecord r;
  if (!self->stream->latest(&r)) Py_RETURN_NONE;
  return frame_object(r);
}

PyObject* stream_read(StreamObject* self, PyObject* arg) {
  const Py_ssize_t max = PyLong_AsSsize_t(arg);
  if (max == -1 && PyErr_Occurred()) return nullptr;
  if (max < 0) {
    PyErr_SetString(PyExc_ValueError, "max_frames must be >= 0");
    return nullptr;
  }
  return read_batch(self->stream->ring(), static_cast<std::size_t>(max));
}

PyObject* stream_pop(StreamObject* self, PyObject*) {
  stream::FrameRecord r;
  if (!self->stream->ring().pop_one(&r)) Py_RETURN_NONE;
  return frame_object(r);
}

// wait(epoch, timeout_s): 0 when a frame is queued, 1 when interrupted (the epoch moved on),
// 2 on time-out; a negative timeout waits without limit.
PyObject* stream_wait(StreamObject* self, PyObject* args) {
  unsigned long long epoch;
  double timeout_s;
  if (!PyArg_ParseTuple(args, "Kd", &epoch, &timeout_s)) return nullptr;
  FrameRing& ring = self->stream->ring();
  const auto start = FrameRing::Clock::now();
  // Beyond a year (or NaN) is no limit: converting it would overflow the clock's range.
  const bool unlimited = !(timeout_s >= 0 && timeout_s <= 3.2e7);
  const auto deadline = unlimited ? FrameRing::Clock::time_point::max()
                                  : start + std::chrono::duration_cast<FrameRing::Clock::duration>(
                                                std::chrono::duration<double>(timeout_s));
  for (;;) {
    const auto slice_end = std::min(deadline, FrameRing::Clock::now() + kSignalCheck);
    FrameRing::WaitResult result;
    Py_BEGIN_ALLOW_THREADS
    result = ring.wait_until(epoch, slice_end);
    Py_END_ALLOW_THREADS
    if (result != FrameRing::WaitResult::kTimedOut || slice_end == deadline) {
      return PyLong_FromLong(static_cast<long>(result));
    }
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

// stats(): (received, dropped, queued, rate_hz, window_s, latest_received_ns or None,
// latest_lag_ns or None); received_ns is on the clock of time.monotonic_ns().
PyObject* stream_stats(StreamObject* self, PyObject*) {
  stream::FrameStream* fs = self->stream;
  const stream::StatsSnapshot s = fs->stats();
  PyObject* received_ns = s.latest_received_ns ? PyLong_FromLongLong(*s.latest_received_ns)
                                               : (Py_INCREF(Py_None), Py_None);
  PyObject* lag_ns =
      s.latest_lag_ns ? PyLong_FromLongLong(*s.latest_lag_ns) : (Py_INCREF(Py_None), Py_None);
  return Py_BuildValue("(KKnddNN)", static_cast<unsigned long long>(s.received),
                       static_cast<unsigned long long>(fs->ring().dropped()),
                       static_cast<Py_ssize_t>(fs->ring().size()), s.rate_hz,
                       static_cast<double>(fs->rate_window_ns()) / 1e9, received_ns, lag_ns);
}

PyObject* stream_on_io_thread(StreamObject* self, PyObject*) {
  return PyBool_FromLong(on_io_thread_of(self));
}

PyMethodDef stream_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(stream_open), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(stream_close), METH_NOARGS, nullptr},
    {"release", reinterpret_cast<PyCFunction>(stream_release), METH_NOARGS, nullptr},
    {"enable_frame_hook", reinterpret_cast<PyCFunction>(stream_enable_frame_hook), METH_O, nullptr},
    {"latest", reinterpret_cast<PyCFunction>(stream_latest), METH_NOARGS, nullptr},
    {"read", reinterpret_cast<PyCFunction>(stream_read), METH_O, nullptr},
    {"pop", reinterpret_cast<PyCFunction>(stream_pop), METH_NOARGS, nullptr},
    {"wait", reinterpret_cast<PyCFunction>(stream_wait), METH_VARARGS, nullptr},
    {"epoch", reinterpret_cast<PyCFunction>(stream_epoch), METH_NOARGS, nullptr},
    {"interrupt", reinterpret_cast<PyCFunction>(stream_interrupt), METH_NOARGS, nullptr},
    {"stats", reinterpret_cast<PyCFunction>(stream_stats), METH_NOARGS, nullptr},
    {"on_io_thread", reinterpret_cast<PyCFunction>(stream_on_io_thread), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* StreamType = nullptr;

bool init_stream_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("One client's native frame path (private to kavlith_ws_sdk).")},
      {Py_tp_new, reinterpret_cast<void*>(stream_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_methods, stream_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"kavlith_ws_sdk._core.Stream", sizeof(StreamObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  StreamType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return StreamType != nullptr;
}

void shutdown_all_streams() {
  // A snapshot: the lock is given up for each shutdown, and another thread may release a
  // stream meanwhile, which changes the set.
  const std::vector<StreamObject*> snapshot(live_streams->begin(), live_streams->end());
  for (StreamObject* self : snapshot) {
    if (on_io_thread_of(self) || live_streams->count(self) == 0) continue;
    stream::FrameStream* fs = self->stream;
    Py_BEGIN_ALLOW_THREADS
    fs->client().close();
    fs->client().stop_io();
    Py_END_ALLOW_THREADS
  }
}

}  // namespace kavlith::py
