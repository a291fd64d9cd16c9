#pragma once

// C++-only companions of the C API for layers built into the same binary (the Python
// binding). Not part of the public interface.

#include <functional>

#include "kavlith_ws_sdk.h"

namespace kavlith::sdk {

/// Runs enter first and exit last on every I/O thread the client starts (after the SDK's own
/// per-thread set-up). Only while the client is not open.
void set_io_thread_hooks(void* handle, std::function<void()> enter, std::function<void()> exit);

/// True when called on the client's own I/O thread, that is from inside one of its callbacks.
bool on_io_thread(void* handle) noexcept;

/// Queues fn on the client's event loop: it runs on the I/O thread after the handler in
/// progress, or never if the loop is stopped first.
void post_on_io(void* handle, std::function<void()> fn);

/// Closes and stops the client's I/O thread whatever its state (for interpreter shutdown).
void shutdown(void* handle) noexcept;

/// Releases like kavlith_ws_sdk_release, except where that could not wait for the client's I/O
/// thread (from inside its own callback, or from a callback of a client that this one's I/O
/// thread waits for): then the handle stays live and the result is false. For a binding that
/// frees its own per-client state right after the release returns.
bool release_or_refuse(void* handle) noexcept;

}  // namespace kavlith::sdk
