#pragma once

// What the bindings' types (made from specs, so heap types) do alike.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_compat.hpp"

namespace kavlith::py {

/// The last step of a heap type's tp_dealloc: frees the instance, then drops the reference to
/// its type that every instance of a heap type holds.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type_free(type)(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace kavlith::py
