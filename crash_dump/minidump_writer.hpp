#pragma once

// A minidump writer for a process that is dying of a signal, run inside the signal handler.
//
// The file follows the layout Breakpad and Crashpad write on Linux (x86-64): "MDMP" header,
// stream directory, then system info, the exception, the thread list with the crashing thread's
// registers and stack, a memory list, the loaded ELF modules with their build ids, a misc-info
// record with the process id, and the text of /proc/self/maps. Debuggers that read those dumps
// (lldb, minidump-stackwalk, the Python `minidump` package) open it as they would theirs.

#include <ucontext.h>

#include <csignal>

namespace kavlith::minidump {

/// @brief Gathers what the writer needs that cannot be learnt inside a signal handler (CPU
/// vendor and model, processor count, kernel version). Thread-safe; only the first call works.
void prepare() noexcept;

/// @brief Writes the dump of the calling thread's fault to the open file `fd`.
/// @param signo the signal being handled; `info` and `context` are the handler's arguments.
/// @returns false when a write to the file failed part-way; the file then holds what was written.
/// @remark async-signal-safe: no allocation, no locks, no stdio. Uses static buffers, so it is
/// called by one thread at a time (the crash handler guarantees that).
bool write_dump(int fd, int signo, const siginfo_t* info, const ucontext_t* context) noexcept;

}  // namespace kavlith::minidump
