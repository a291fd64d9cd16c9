#pragma once

// What the C API's source files share: the one-line reports of failures and refused handles,
// and the connection-lost callback every client carries.

#include <exception>
#include <functional>

#include "frame_stream.hpp"

namespace kavlith::sdk {

/// One line on standard error for an exception caught at the C boundary (nullptr: unknown).
void report(const char* where, const std::exception* e) noexcept;

/// One line per refused handle: the call does nothing else, and a host program's developer
/// finds the misuse here rather than in a crash somewhere later.
void report_handle(const char* where, const void* handle) noexcept;

/// Sets the client's connection-lost callback: the stream's queue is interrupted first (so a
/// read waiting for frames returns), then user runs, if set. Only while the client is not open.
void install_close_callback(stream::FrameStream& stream, std::function<void()> user);

}  // namespace kavlith::sdk
