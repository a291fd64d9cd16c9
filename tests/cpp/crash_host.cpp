// A Linux program with a crash handler of its own, for test_crash_chain: it installs that
// handler (or not), creates clients through the C library the way an application does, and
// then dies in one of several ways.
//
//   crash_host <case>
//
// The host's handler appends one line to host_handler_ran: the signal, si_code, si_addr, and
// whether the library's dump file was already there. Everything it does is async-signal-safe.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kavlith_ws_sdk.h"

namespace {

char g_dump_name[64];
struct sigaction g_before_host;  // what the host's handler displaced (host_between)
int g_exit_code = 0;             // 0: die of the signal afterwards; else _exit with it

void append_line(const char* text) {
  const int fd = ::open("host_handler_ran", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
  ::close(fd);
}

// Formats without printf: "<prefix> <a> <b> <c:hex> dump=<0|1>\n".
void put_number(char*& out, std::uint64_t v, int base) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n) *out++ = digits[--n];
}

void record(const char* kind, int signo, int code, const void* addr) {
  char line[128];
  char* out = line;
  for (const char* p = kind; *p;) *out++ = *p++;
  *out++ = ' ';
  put_number(out, static_cast<std::uint64_t>(signo), 10);
  *out++ = ' ';
  if (code < 0) {
    *out++ = '-';
    put_number(out, static_cast<std::uint64_t>(-code), 10);
  } else {
    put_number(out, static_cast<std::uint64_t>(code), 10);
  }
  *out++ = ' ';
  put_number(out, reinterpret_cast<std::uintptr_t>(addr), 16);
  struct stat st;
  const bool dumped = ::stat(g_dump_name, &st) == 0 && st.st_size > 0;
  for (const char* p = dumped ? " dump=1\n" : " dump=0\n"; *p;) *out++ = *p++;
  *out = '\0';
  append_line(line);
}

void die_of(int signo) {
  if (g_exit_code) ::_exit(g_exit_code);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void host_siginfo_handler(int signo, siginfo_t* info, void*) {
  record("siginfo", signo, info->si_code, info->si_addr);
  die_of(signo);
}

void host_plain_handler(int signo) {
  record("plain", signo, 0, nullptr);
  die_of(signo);
}

// A reporter installed over the library's handler that chains to what it displaced, the way
// crash reporters sharing a process do: its own work, then the previous handler called as it
// was installed.
void host_chaining_handler(int signo, siginfo_t* info, void* context) {
  record("chaining", signo, info->si_code, info->si_addr);
  if (g_before_host.sa_flags & SA_SIGINFO) {
    g_before_host.sa_sigaction(signo, info, context);
  } else if (g_before_host.sa_handler != SIG_DFL && g_before_host.sa_handler != SIG_IGN) {
    g_before_host.sa_handler(signo);
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void install_host(int signo, bool siginfo, struct sigaction* displaced = nullptr) {
  struct sigaction action {};
  if (siginfo) {
    action.sa_sigaction = host_siginfo_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  } else {
    action.sa_handler = host_plain_handler;
    action.sa_flags = SA_ONSTACK;
  }
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, displaced);
}

void fault_at(std::uintptr_t address) {
  volatile int* volatile where = reinterpret_cast<int*>(address);
  *where = 1;
}

volatile int g_depth_sink = 0;

// Deep enough to exhaust any stack: 4 KiB a frame, no tail call (the frame is used after it).
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (g_depth_sink < 0) return pad[0];
  return recurse(depth + 1) + pad[0];
}

bool new_client() { return kavlith_ws_sdk_new(0, 0) != nullptr; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string which = argv[1];
  std::snprintf(g_dump_name, sizeof g_dump_name, "KavlithSDKCrashDump_%d.dmp",
                static_cast<int>(::getpid()));

  if (which == "siginfo") {
    // Host handler first, then a client: the host still sees the fault and its address, and
    // decides the end (exit 42).
    install_host(SIGSEGV, true);
    g_exit_code = 42;
    if (!new_client()) return 4;
    fault_at(0x10);
  } else if (which == "plain") {
    install_host(SIGSEGV, false);  // installed without SA_SIGINFO: called with the number only
    if (!new_client()) return 4;
    fault_at(0x10);
  } else if (which == "abort") {
    install_host(SIGABRT, true);
    g_exit_code = 43;
    if (!new_client()) return 4;
    ::abort();
  } else if (which == "sent") {
    // A signal sent by a process, not raised by a fault: the host sees the sender's siginfo.
    install_host(SIGSEGV, true);
    g_exit_code = 44;
    if (!new_client()) return 4;
    ::kill(::getpid(), SIGSEGV);
    ::pause();
  } else if (which == "twice") {
    // Two clients: the handler is not installed over itself, so the host runs once.
    install_host(SIGSEGV, true);
    if (!new_client() || !new_client()) return 4;
    fault_at(0x10);
  } else if (which == "between") {
    // The host installs a chaining reporter after the first client; the second client puts
    // the library's handler back in front. Dump once, the reporter once, death by the signal.
    if (!new_client()) return 4;
    struct sigaction action {};
    action.sa_sigaction = host_chaining_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &g_before_host);
    if (!new_client()) return 4;
    fault_at(0x10);
  } else if (which == "stack_overflow") {
    install_host(SIGSEGV, true);
    g_exit_code = 45;
    if (!new_client()) return 4;
    return recurse(0);
  } else if (which == "stack_overflow_no_host") {
    if (!new_client()) return 4;
    return recurse(0);
  } else {
    return 2;
  }
  return 7;  // not reached when the crash ends the process
}
