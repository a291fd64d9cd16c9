#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "crash_dump.hpp"
#include "minidump_writer.hpp"

// Linux stand-in for a process-wide unhandled-exception filter: handlers for the signals that
// end a process after a fault or an abort (an uncaught C++ exception ends in std::terminate,
// hence in SIGABRT). The handler writes "KavlithSDKCrashDump_<pid>.dmp" into the current
// directory and then lets the signal's default action end the process.

namespace kavlith::crash_dump {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// 64 KiB: the handler keeps its large buffers in static storage, so this is ample; it must hold
// the signal frame (several KiB with AVX-512 state) plus the writer's locals.
constexpr std::size_t kAltStackSize = 64 * 1024;

// Thread id of the thread writing a dump, 0 while none is. A lock-free atomic, so usable from
// the handler.
std::atomic<long> g_writer{0};
static_assert(std::atomic<long>::is_always_lock_free);

long current_tid() { return ::syscall(SYS_gettid); }

// Restores the default action and sends the signal again to this thread. The signal is blocked
// while its handler runs, so it arrives as soon as the handler returns, and the process ends as
// if we had never been there (same signal, core dump if enabled). For a fault, returning would
// also re-execute the faulting instruction; the explicit resend covers signals sent by kill,
// abort or raise, where there is no instruction to repeat.
void die_by_default(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), current_tid(), signo);
}

// "KavlithSDKCrashDump_%d.dmp" with the decimal pid, built without printf (not signal-safe).
void format_dump_name(char* out, std::size_t cap, long pid) {
  static const char prefix[] = "KavlithSDKCrashDump_";
  static const char suffix[] = ".dmp";
  char digits[24];
  std::size_t n = 0;
  unsigned long value = pid < 0 ? 0 : static_cast<unsigned long>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof(digits));
  std::size_t used = 0;
  for (std::size_t i = 0; prefix[i] && used + 1 < cap; ++i) out[used++] = prefix[i];
  while (n > 0 && used + 1 < cap) out[used++] = digits[--n];
  for (std::size_t i = 0; suffix[i] && used + 1 < cap; ++i) out[used++] = suffix[i];
  out[used] = '\0';
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
  const long self = current_tid();
  long expected = 0;
  if (!g_writer.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread crashed first and is writing the dump; it ends the process when done.
      // Wait for that (bounded, in case it never finishes), then die of our own signal.
      struct timespec pause {
        0, 10 * 1000 * 1000
      };
      for (int i = 0; i < 1000; ++i) ::nanosleep(&pause, nullptr);
    }
    // A fault inside our own handler: no second attempt.
    die_by_default(signo);
    return;
  }

  char name[64];
  format_dump_name(name, sizeof(name), static_cast<long>(::getpid()));
  int fd = ::open(name, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    minidump::write_dump(fd, signo, info, static_cast<const ucontext_t*>(context));
    ::close(fd);
  }
  die_by_default(signo);
}

// The alternate signal stack this library gave the thread, unmapped when the thread ends.
// Before unmapping, the stack is switched off so the thread never runs a handler on freed
// memory in its last moments.
struct AltStack {
  void* mapping = nullptr;
  std::size_t mapping_size = 0;

  ~AltStack() {
    if (!mapping) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(mapping) + guard_size()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mapping, mapping_size);
  }

  static std::size_t guard_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
};

thread_local AltStack t_alt_stack;

// Gives the calling thread an alternate signal stack, so the handler can run after a stack
// overflow. A thread whose current alternate stack is at least our size (ours from an earlier
// call, or another library's) keeps it; a smaller one, such as Python's faulthandler installs,
// is replaced, since the writer needs more room than a bare handler.
void ensure_alt_stack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if (current.ss_flags & SS_ONSTACK) return;  // cannot be changed while running on it
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize) return;

  const std::size_t guard = AltStack::guard_size();
  if (!t_alt_stack.mapping) {
    std::size_t size = kAltStackSize;
#ifdef _SC_MINSIGSTKSZ
    // The kernel's minimum grows with the CPU's register state; stay well above it.
    long min_size = ::sysconf(_SC_MINSIGSTKSZ);
    if (min_size > 0 && static_cast<std::size_t>(min_size) * 4 > size) {
      size = static_cast<std::size_t>(min_size) * 4;
    }
#endif
    // A guard page below the stack turns an overflow of the handler itself into a fault
    // instead of silent corruption of whatever lies below.
    void* mapping =
        ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    ::mprotect(mapping, guard, PROT_NONE);
    t_alt_stack.mapping = mapping;
    t_alt_stack.mapping_size = size + guard;
  }
  stack_t alt{};
  alt.ss_sp = static_cast<char*>(t_alt_stack.mapping) + guard;
  alt.ss_size = t_alt_stack.mapping_size - guard;
  ::sigaltstack(&alt, nullptr);
}

}  // namespace

void install() noexcept {
  minidump::prepare();
  ensure_alt_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Block every fatal signal while the handler runs: a fault inside it then ends the process
  // by the kernel's default action instead of re-entering the writer.
  sigemptyset(&action.sa_mask);
  for (int signo : kFatalSignals) sigaddset(&action.sa_mask, signo);
  for (int signo : kFatalSignals) ::sigaction(signo, &action, nullptr);
}

void prepare_thread() noexcept { ensure_alt_stack(); }

}  // namespace kavlith::crash_dump
