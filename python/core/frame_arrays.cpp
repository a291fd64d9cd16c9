#include "frame_arrays.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "binding/py_compat.hpp"

namespace kavlith::py {
namespace {

PyTypeObject* frame_type = nullptr;
// Its allocation slot, read once when the type is set (the stable ABI reads slots through a call).
allocfunc frame_alloc = nullptr;

PyObject* new_array(int nd, npy_intp* dims, int typenum) {
  return PyArray_SimpleNew(nd, dims, typenum);
}

PyObject* read_only_copy(int nd, npy_intp* dims, const float* src, std::size_t n) {
  PyObject* a = new_array(nd, dims, NPY_FLOAT32);
  if (!a) return nullptr;
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), src, n * sizeof(float));
  PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(a), NPY_ARRAY_WRITEABLE);
  return a;
}

template <typename T>
T* data_of(PyObject* a) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)));
}

}  // namespace

bool init_numpy() { return _import_array() >= 0; }

void set_frame_type(PyTypeObject* type) {
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  PyTypeObject* old = frame_type;
  frame_type = type;
  frame_alloc = type_alloc(type);
  Py_XDECREF(reinterpret_cast<PyObject*>(old));
}

PyObject* frame_object(const stream::FrameRecord& r) {
  if (!frame_type) {
    PyErr_SetString(PyExc_RuntimeError, "the Frame type has not been set");
    return nullptr;
  }
  npy_intp tdims[1] = {3};
  npy_intp qdims[2] = {24, 4};
  PyObject* items[6] = {
      read_only_copy(1, tdims, r.translation, 3), read_only_copy(2, qdims, r.quaternions, 96),
      PyLong_FromLong(r.contact_index),           PyLong_FromUnsignedLongLong(r.timestamp),
      PyLong_FromLongLong(r.received_ns),         PyLong_FromLongLong(r.capture_ns)};
  // Frame is a tuple subclass without a __dict__: allocated and filled the way the tuple
  // constructor does it, without going through its Python-level __new__.
  PyObject* frame = nullptr;
  if (std::all_of(std::begin(items), std::end(items), [](PyObject* o) { return o != nullptr; })) {
    frame = frame_alloc(frame_type, std::size(items));
  }
  if (!frame) {
    for (PyObject* o : items) Py_XDECREF(o);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(items)); ++i) {
    tuple_fill(frame, i, items[i]);
  }
  return frame;
}

PyObject* read_batch(stream::FrameRing& ring, std::size_t max_frames) {
  // Sized from a snapshot: the I/O thread only adds frames (a full ring stays full), so the
  // pop below fills the arrays unless another reader took frames in between.
  const std::size_t n = std::min(max_frames, ring.size());
  npy_intp n1[1] = {static_cast<npy_intp>(n)};
  npy_intp n2[2] = {static_cast<npy_intp>(n), 3};
  npy_intp n3[3] = {static_cast<npy_intp>(n), 24, 4};
  PyObject* arrays[7] = {new_array(2, n2, NPY_FLOAT32), new_array(3, n3, NPY_FLOAT32),
                         new_array(1, n1, NPY_INT8),    new_array(1, n1, NPY_UINT64),
                         new_array(1, n1, NPY_INT64),   new_array(1, n1, NPY_UINT64),
                         new_array(1, n1, NPY_INT64)};
  if (!std::all_of(std::begin(arrays), std::end(arrays),
                   [](PyObject* o) { return o != nullptr; })) {
    for (PyObject* o : arrays) Py_XDECREF(o);
    return nullptr;
  }
  const stream::FrameColumns cols{
      data_of<float>(arrays[0]),        data_of<float>(arrays[1]),
      data_of<std::int8_t>(arrays[2]),  data_of<std::uint64_t>(arrays[3]),
      data_of<std::int64_t>(arrays[4]), data_of<std::uint64_t>(arrays[5]),
      data_of<std::int64_t>(arrays[6])};
  std::size_t got;
  Py_BEGIN_ALLOW_THREADS
  got = ring.pop(n, cols);
  Py_END_ALLOW_THREADS
  PyObject* count = PyLong_FromSize_t(got);
  PyObject* result =
      count ? PyTuple_New(1 + static_cast<Py_ssize_t>(std::size(arrays))) : nullptr;
  if (!result) {
    Py_XDECREF(count);
    for (PyObject* o : arrays) Py_DECREF(o);
    return nullptr;
  }
  tuple_fill(result, 0, count);
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(arrays)); ++i) {
    tuple_fill(result, i + 1, arrays[i]);
  }
  return result;
}

}  // namespace kavlith::py
