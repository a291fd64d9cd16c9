#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavlith::py {

/// _core.Waker: an eventfd an event loop watches, armed against one stream's ring.
extern PyTypeObject* WakerType;

/// Readies WakerType; false with an exception set.
bool init_waker_type();

}  // namespace kavlith::py
