#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavlith::py {

/// _core.Waker: the write end of a socket pair, armed against one stream's ring; the event loop
/// waits on the read end.
extern PyTypeObject* WakerType;

/// Readies WakerType; false with an exception set.
bool init_waker_type();

}  // namespace kavlith::py
