#pragma once

// numpy arrays from frame records; the only file that uses the numpy C API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "frame_ring.hpp"

namespace kavlith::py {

/// Imports numpy's C API; false with an exception set on failure. Once, at module import.
bool init_numpy();

/// Sets the tuple subclass that frame_object builds (the package's Frame); keeps a reference.
void set_frame_type(PyTypeObject* type);

/// A Frame (translation, quaternions, contact_index, timestamp, received_ns) with read-only
/// arrays; NULL with an exception set. Needs the interpreter lock.
PyObject* frame_object(const stream::FrameRecord& r);

/// Moves up to max_frames queued frames into six new arrays (translation, quaternions,
/// contact_index, timestamp, received_ns, sequence): one copy per batch, the arrays sized for
/// what was queued when the call began. Returns (count, arrays); NULL with an exception set.
PyObject* read_batch(stream::FrameRing& ring, std::size_t max_frames);

}  // namespace kavlith::py
