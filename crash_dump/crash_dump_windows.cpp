#include <windows.h>
// DbgHelp needs the types of windows.h first.
#include <dbghelp.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "crash_dump.hpp"

// The process-wide unhandled-exception filter: an exception that nothing handles, on any
// thread, leaves "KavlithSDKCrashDump_<pid>.dmp" in the current directory. The filter then hands
// the exception to the filter it replaced (a host's own, another crash reporter's) and returns
// that filter's verdict; with none, the process ends with the exception's code as its exit code.

namespace kavlith::crash_dump {
namespace {

LONG WINAPI crash_dump_filter(EXCEPTION_POINTERS* exception_pointers);

// The filters ours displaced, oldest first; never ours. Usually one: what the host had before
// the first client (often none). A second appears when the host sets its own filter over ours
// and a later client puts ours back in front; such a filter may call ours again when done (it
// took ours for its predecessor), and ours then passes the exception further down the list, so
// each filter runs once. Updated under install's lock as ours goes in front.
constexpr int kMaxFound = 4;
LPTOP_LEVEL_EXCEPTION_FILTER g_found[kMaxFound] = {};
std::atomic<int> g_found_count{0};
std::atomic<int> g_next{-1};  ///< index of the next filter to call; -1: none left
std::atomic<bool> g_dumped{false};
std::mutex g_install_mutex;

void write_dump(EXCEPTION_POINTERS* exception_pointers) {
  char name[64];
  std::snprintf(name, sizeof(name), "KavlithSDKCrashDump_%d.dmp",
                static_cast<int>(GetCurrentProcessId()));
  // CREATE_ALWAYS: a file left by an earlier process with the same id is replaced.
  HANDLE file =
      CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;

  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exception_pointers;
  // The pointers belong to this process, the one being dumped.
  info.ClientPointers = FALSE;
  // Named first: the order of the calls in an argument list is unspecified.
  const DWORD process_id = GetCurrentProcessId();
  const HANDLE process = GetCurrentProcess();
  // Nothing is done with a failure: the file keeps whatever the writer managed to put in it.
  MiniDumpWriteDump(process, process_id, file, MiniDumpNormal, &info, nullptr, nullptr);
  CloseHandle(file);
}

LONG WINAPI crash_dump_filter(EXCEPTION_POINTERS* exception_pointers) {
  // The first call writes the dump; a call back from down the chain (or a second thread's
  // exception meanwhile) only moves on to the next filter.
  if (!g_dumped.exchange(true)) write_dump(exception_pointers);
  const int index = g_next.fetch_sub(1);
  // The displaced filter decides, as if it had been called first: it may handle the exception,
  // let the system report it, or end the process.
  if (index >= 0 && g_found[index]) return g_found[index](exception_pointers);
  // None (or nothing left): execute the handler, so the process ends now, without the system's
  // error report or a debugger prompt, and with the exception's code as its exit code.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install() noexcept {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  // Ours already in front: installing again would make ours its own predecessor.
  const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(crash_dump_filter);
  if (current == crash_dump_filter) return;
  int count = g_found_count.load();
  if (count < kMaxFound) {
    g_found[count++] = current;
  } else {
    g_found[kMaxFound - 1] = current;  // keep the oldest; the newest replaces the last
  }
  g_found_count.store(count);
  g_next.store(count - 1);
  g_dumped.store(false);
}

// The system calls the filter on the faulting thread itself; threads need no preparation.
void prepare_thread() noexcept {}

}  // namespace kavlith::crash_dump
