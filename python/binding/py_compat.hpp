#pragma once

// The few CPython calls whose fast forms are macros that read object layouts, which the stable
// ABI hides. One build per CPython (3.8 to 3.10) keeps the macros; the abi3 build (3.11 and
// later, Py_LIMITED_API) calls the functions, which check their arguments and are otherwise the
// same. Both steal the item's reference; every caller fills a new container it alone holds.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavlith::py {

inline void tuple_fill(PyObject* tuple, Py_ssize_t i, PyObject* item) {
#ifdef Py_LIMITED_API
  PyTuple_SetItem(tuple, i, item);
#else
  PyTuple_SET_ITEM(tuple, i, item);
#endif
}

inline void list_fill(PyObject* list, Py_ssize_t i, PyObject* item) {
#ifdef Py_LIMITED_API
  PyList_SetItem(list, i, item);
#else
  PyList_SET_ITEM(list, i, item);
#endif
}

/// A type's allocation function: its slot, which the stable ABI reads through PyType_GetSlot
/// (heap types only before 3.10; every type the bindings allocate is one).
inline allocfunc type_alloc(PyTypeObject* type) {
#ifdef Py_LIMITED_API
  return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
#else
  return type->tp_alloc;
#endif
}

inline freefunc type_free(PyTypeObject* type) {
#ifdef Py_LIMITED_API
  return reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
#else
  return type->tp_free;
#endif
}

}  // namespace kavlith::py
