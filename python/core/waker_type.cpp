#include "waker_type.hpp"

#include "stream_type.hpp"
#include "wake_fd.hpp"

namespace kavlith::py {
namespace {

struct WakerObject {
  PyObject_HEAD StreamObject* stream;  ///< strong reference: the ring must outlive the registration
  stream::WakeFd* fd;
};

PyObject* waker_new(PyTypeObject* type, PyObject* args, PyObject*) {
  PyObject* stream_obj;
  if (!PyArg_ParseTuple(args, "O!", StreamType, &stream_obj)) return nullptr;
  auto* self = reinterpret_cast<WakerObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  try {
    self->fd = new stream::WakeFd();
  } catch (const std::exception& e) {
    Py_DECREF(self);
    PyErr_Format(PyExc_OSError, "%s", e.what());
    return nullptr;
  }
  Py_INCREF(stream_obj);
  self->stream = reinterpret_cast<StreamObject*>(stream_obj);
  return reinterpret_cast<PyObject*>(self);
}

void close_fd(WakerObject* self) {
  if (!self->fd) return;
  // Disarmed first: after this the I/O thread never touches the descriptor again.
  self->stream->stream->ring().disarm(self->fd);
  delete self->fd;
  self->fd = nullptr;
}

void waker_dealloc(WakerObject* self) {
  if (self->stream) close_fd(self);
  Py_XDECREF(self->stream);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(reinterpret_cast<PyObject*>(self));
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

bool refuse_closed(WakerObject* self) {
  if (self->fd) return false;
  PyErr_SetString(PyExc_ValueError, "the waker is closed");
  return true;
}

PyObject* waker_fileno(WakerObject* self, PyObject*) {
  if (refuse_closed(self)) return nullptr;
  return PyLong_FromLong(self->fd->fd());
}

// arm(epoch): True when armed (the descriptor turns readable on the next frame or interrupt);
// False when a frame is already queued or the epoch moved on, so there is nothing to wait for.
PyObject* waker_arm(WakerObject* self, PyObject* arg) {
  if (refuse_closed(self)) return nullptr;
  const unsigned long long epoch = PyLong_AsUnsignedLongLong(arg);
  if (epoch == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(self->stream->stream->ring().arm(self->fd, epoch));
}

PyObject* waker_drain(WakerObject* self, PyObject*) {
  if (refuse_closed(self)) return nullptr;
  self->fd->drain();
  Py_RETURN_NONE;
}

PyObject* waker_close(WakerObject* self, PyObject*) {
  close_fd(self);
  Py_RETURN_NONE;
}

PyMethodDef waker_methods[] = {
    {"fileno", reinterpret_cast<PyCFunction>(waker_fileno), METH_NOARGS, nullptr},
    {"arm", reinterpret_cast<PyCFunction>(waker_arm), METH_O, nullptr},
    {"drain", reinterpret_cast<PyCFunction>(waker_drain), METH_NOARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(waker_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* WakerType = nullptr;

bool init_waker_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>("An eventfd woken by a stream's next frame (private to kavlith_ws_sdk).")},
      {Py_tp_new, reinterpret_cast<void*>(waker_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(waker_dealloc)},
      {Py_tp_methods, waker_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"kavlith_ws_sdk._core.Waker", sizeof(WakerObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  WakerType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return WakerType != nullptr;
}

}  // namespace kavlith::py
