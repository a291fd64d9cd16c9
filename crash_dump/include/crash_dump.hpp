#pragma once

// Platform seam for the crash dump written when the process dies of a fatal fault.

namespace kavlith::crash_dump {

/// Puts the process-wide handler in front unless it is there already. What it displaces is
/// kept: after writing the dump the handler hands the crash to it (or, with nothing there, to
/// the system's default), so a host's own handler or crash reporter still runs.
void install() noexcept;

/// Per-thread preparation the handler needs on threads the library starts (an alternate
/// signal stack, so that a stack overflow can still be reported).
void prepare_thread() noexcept;

}  // namespace kavlith::crash_dump
