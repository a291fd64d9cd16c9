#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "crash_dump.hpp"
#include "minidump_writer.hpp"

// Linux stand-in for a process-wide unhandled-exception filter: handlers for the signals that
// end a process after a fault or an abort (an uncaught C++ exception ends in std::terminate,
// hence in SIGABRT). The handler writes "KavlithSDKCrashDump_<pid>.dmp" into the current
// directory and then hands the signal on, as crash reporters that share a process do: to the
// handler that was installed before ours (a JVM's, a runtime's, another reporter's), or to the
// default action, which ends the process as if we had never been there.

namespace kavlith::crash_dump {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

// 64 KiB: the handler keeps its large buffers in static storage, so this is ample; it must hold
// the signal frame (several KiB with AVX-512 state) plus the writer's locals.
constexpr std::size_t kAltStackSize = 64 * 1024;

// The handlers found in place of ours for one signal, oldest first; never ours. Usually one:
// what the host had before the first client. A second one appears when the host installs its
// own over ours and a later client puts ours back in front; that one typically hands the signal
// back to ours when done, and ours then passes it further down the list, so each runs once.
constexpr int kMaxFound = 4;
struct Chain {
  struct sigaction found[kMaxFound];
  int count = 0;
  std::atomic<int> next{-1};  ///< the next one to hand the signal to; -1: the default action
};
Chain g_chains[kSignalCount];

// Thread id of the thread writing a dump, 0 while none is. Lock-free atomics, so usable from
// the handler.
std::atomic<long> g_writer{0};
std::atomic<bool> g_dump_done{false};
static_assert(std::atomic<long>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_install_mutex;

long current_tid() { return ::syscall(SYS_gettid); }

Chain* chain_of(int signo) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] == signo) return &g_chains[i];
  }
  return nullptr;
}

void on_fatal_signal(int signo, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_fatal_signal;
}

// Hands the signal to the next handler: makes that handler the signal's disposition again, with
// the flags and mask it was installed with, so the kernel delivers to it exactly as it expects
// (with or without SA_SIGINFO, on its own stack or not, reset or not). A fault is delivered
// again by returning: the faulting instruction runs again and raises the same signal with a
// fresh siginfo for the same address. A signal that was sent (kill, raise, abort: si_code <= 0)
// has no instruction to repeat, so it is queued again to this thread with its original siginfo;
// it stays pending while this handler runs (the signal is blocked here) and arrives on return.
void pass_on(int signo, const siginfo_t* info) {
  struct sigaction next {};
  Chain* chain = chain_of(signo);
  const int index = chain ? chain->next.fetch_sub(1) : -1;
  if (index >= 0) {
    next = chain->found[index];
  } else {
    next.sa_handler = SIG_DFL;
    sigemptyset(&next.sa_mask);
  }
  ::sigaction(signo, &next, nullptr);
  if (info && info->si_code > 0) return;
  if (info) {
    siginfo_t again = *info;
    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), current_tid(), signo, &again) == 0) return;
  }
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
  const int saved_errno = errno;
  const long self = current_tid();
  long expected = 0;
  if (g_writer.compare_exchange_strong(expected, self)) {
    char name[64];
    format_dump_name(name, sizeof(name), static_cast<long>(::getpid()));
    int fd = ::open(name, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      minidump::write_dump(fd, signo, info, static_cast<const ucontext_t*>(context));
      ::close(fd);
    }
    g_dump_done.store(true);
  } else if (expected != self) {
    // Another thread crashed first and is writing the dump; once it is done the signal it
    // hands on usually ends the process. Wait for that (bounded, in case it never finishes).
    struct timespec pause {
      0, 10 * 1000 * 1000
    };
    for (int i = 0; i < 1000 && !g_dump_done.load(); ++i) ::nanosleep(&pause, nullptr);
  }
  // Otherwise this thread has been here before: a handler further down the chain handed the
  // signal back to ours (or the writer itself faulted). No second dump; the signal goes on
  // down the chain.
  pass_on(signo, info);
  errno = saved_errno;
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
  std::lock_guard<std::mutex> lock(g_install_mutex);
  struct sigaction ours {};
  ours.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK: on the alternate stack, so a stack overflow still gets its dump.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Block every fatal signal while the handler runs: a fault inside it then waits until the
  // handler has handed its signal on, instead of re-entering the writer.
  sigemptyset(&ours.sa_mask);
  for (int signo : kFatalSignals) sigaddset(&ours.sa_mask, signo);
  bool installed = false;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
    // Still in front: installing again would make ours its own predecessor.
    if (is_ours(current)) continue;
    Chain& chain = g_chains[i];
    if (chain.count < kMaxFound) {
      chain.found[chain.count++] = current;
    } else {
      chain.found[kMaxFound - 1] = current;  // keep the oldest; the newest replaces the last
    }
    chain.next.store(chain.count - 1);
    ::sigaction(kFatalSignals[i], &ours, nullptr);
    installed = true;
  }
  if (installed) {
    // Back in front after a handler further down handled a signal and the process went on (a
    // runtime that uses faults itself): the next crash gets its dump again.
    g_dump_done.store(false);
    g_writer.store(0);
  }
}

void prepare_thread() noexcept { ensure_alt_stack(); }

}  // namespace kavlith::crash_dump
