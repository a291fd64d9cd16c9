// Crash dumps on processors the minidump writer does not describe (it records an x86-64 CPU
// context: general registers, the xmm state, cpuid's processor identity). An ARM64 context
// written from guesses would mislead whoever opens the dump, so there the library installs no
// handler and a fatal fault goes to the host's handler or the system's default, as without us.
#include "crash_dump.hpp"

namespace kavlith::crash_dump {

void install() noexcept {}

void prepare_thread() noexcept {}

}  // namespace kavlith::crash_dump
