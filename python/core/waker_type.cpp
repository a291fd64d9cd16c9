/*
 * Builds the Python type that ties one end of a socket pair to a stream's ring, so that a new
 * frame can wake an event loop. Construction checks the arguments, wraps the socket's handle and
 * takes references to both objects; arm then passes the wrapper and an epoch to the ring. Closing
 * and deallocation share one disarm step, which detaches the wrapper from the ring before freeing
 * it. The type itself must be initialised before instances can be made.
 */
#include "waker_type.hpp"

#include <new>

#include "binding/heap_type.hpp"
#include "stream_type.hpp"
#include "wake_socket.hpp"

namespace kavlith::py {
namespace {

struct WakerObject {
  PyObject_HEAD StreamObject* stream;  ///< strong reference: the ring must outlive the registration
  PyObject* sock;  ///< strong reference: the socket stays open while the ring may write to it
  // Owned by this object; null once closed, which is how the other functions recognise a closed
  // waker.
  stream::WakeSocket* waker;
};

// Waker(stream, sock): sock is the write end of a connected socket pair (socket.socketpair()).
PyObject* waker_new(PyTypeObject* type, PyObject* args, PyObject*) {
  PyObject* stream_obj;
  PyObject* sock;
  if (!PyArg_ParseTuple(args, "O!O", StreamType, &stream_obj, &sock)) return nullptr;
  PyObject* fileno = PyObject_CallMethod(sock, "fileno", nullptr);
  if (!fileno) return nullptr;
  // A SOCKET on Windows is an unsigned 64-bit value; a closed Python socket reports -1.
  const long long handle = PyLong_AsLongLong(fileno);
  Py_DECREF(fileno);
  // -1 alone is ambiguous: with an exception set the conversion failed, without one it is a closed
  // socket's fileno, rejected just below.
  if (handle == -1 && PyErr_Occurred()) return nullptr;
  if (handle < 0) {
    PyErr_SetString(PyExc_ValueError, "the socket is closed");
    return nullptr;
  }
  auto* self = reinterpret_cast<WakerObject*>(type_alloc(type)(type, 0));
  if (!self) return nullptr;
  self->waker =
      new (std::nothrow) stream::WakeSocket(static_cast<stream::WakeSocket::Handle>(handle));
  if (!self->waker) {
    // Deallocation runs with stream and sock still null, so it skips the disarm and releases
    // neither.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // The parsed arguments are borrowed from the args tuple, so each needs its own reference before
  // being stored.
  Py_INCREF(stream_obj);
  self->stream = reinterpret_cast<StreamObject*>(stream_obj);
  Py_INCREF(sock);
  self->sock = sock;
  return reinterpret_cast<PyObject*>(self);
}

void disarm(WakerObject* self) {
  // Makes a second call harmless, as when deallocation follows an explicit close.
  if (!self->waker) return;
  // Disarmed first: after this the I/O thread never writes to the socket again.
  self->stream->stream->ring().disarm(self->waker);
  delete self->waker;
  self->waker = nullptr;
}

void waker_dealloc(WakerObject* self) {
  if (self->stream) disarm(self);
  // Released only after the disarm, which reaches the ring through this stream.
  Py_XDECREF(reinterpret_cast<PyObject*>(self->stream));
  Py_XDECREF(self->sock);
  free_instance(reinterpret_cast<PyObject*>(self));
}

PyObject* waker_arm(WakerObject* self, PyObject* arg) {
  if (!self->waker) {
    PyErr_SetString(PyExc_ValueError, "the waker is closed");
    return nullptr;
  }
  const unsigned long long epoch = PyLong_AsUnsignedLongLong(arg);
  // 2^64-1 is also a valid epoch, so only a pending exception marks a failed conversion.
  if (epoch == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(self->stream->stream->ring().arm(self->waker, epoch));
}

PyObject* waker_close(WakerObject* self, PyObject*) {
  disarm(self);
  Py_RETURN_NONE;
}

// Static storage is required: the type keeps pointing at this table after creation.
PyMethodDef waker_methods[] = {
    {"arm", reinterpret_cast<PyCFunction>(waker_arm), METH_O,
     PyDoc_STR("arm($self, epoch, /)\n--\n\n"
               "True when armed: the socket gets a byte on the next frame or interrupt. False\n"
               "when a frame is already queued or the epoch moved on (nothing to wait for).")},
    {"close", reinterpret_cast<PyCFunction>(waker_close), METH_NOARGS,
     PyDoc_STR("close($self, /)\n--\n\n"
               "Forgets the socket, which the caller may close afterwards. Idempotent.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* WakerType = nullptr;

bool init_waker_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Waker(stream, sock)\n--\n\n"
                                    "Sends a byte on sock (the write end of a socket pair) at the "
                                    "stream's next frame (private to kavlith_ws_sdk).")},
      {Py_tp_new, reinterpret_cast<void*>(waker_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(waker_dealloc)},
      {Py_tp_methods, waker_methods},
      {0, nullptr},
  };
  // Without the base-type flag Python code cannot subclass Waker.
  static PyType_Spec spec = {"kavlith_ws_sdk._core.Waker", sizeof(WakerObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  WakerType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return WakerType != nullptr;
}

}  // namespace kavlith::py
