#pragma once

// Platform seam for the crash dump written when the process dies of a fatal fault.

namespace kavlith::crash_dump {

/// Installs the process-wide handler; replaces whatever was installed before, every call.
void install() noexcept;

/// Per-thread preparation the handler needs on threads the library starts (an alternate
/// signal stack, so that a stack overflow can still be reported).
void prepare_thread() noexcept;

}  // namespace kavlith::crash_dump
