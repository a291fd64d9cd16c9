#include <windows.h>
// DbgHelp needs the types of windows.h first.
#include <dbghelp.h>

#include <cstdio>

#include "crash_dump.hpp"

// The process-wide unhandled-exception filter: an exception that nothing handles, on any
// thread, leaves "KavlithSDKCrashDump_<pid>.dmp" in the current directory, and the process then
// ends with the exception's code as its exit code.

namespace kavlith::crash_dump {

LONG WINAPI crash_dump_filter(EXCEPTION_POINTERS* exception_pointers) {
  char name[64];
  std::snprintf(name, sizeof(name), "KavlithSDKCrashDump_%d.dmp",
                static_cast<int>(GetCurrentProcessId()));
  // CREATE_ALWAYS: a file left by an earlier process with the same id is replaced.
  HANDLE file =
      CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return EXCEPTION_EXECUTE_HANDLER;

  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exception_pointers;
  // The pointers belong to this process, the one being dumped.
  info.ClientPointers = FALSE;
  // Named first: the order of the calls in an argument list is unspecified.
  const DWORD process_id = GetCurrentProcessId();
  const HANDLE process = GetCurrentProcess();
  // Nothing is done with a failure: the process ends either way, and the file keeps whatever
  // the writer managed to put in it.
  MiniDumpWriteDump(process, process_id, file, MiniDumpNormal, &info, nullptr, nullptr);
  CloseHandle(file);
  // Execute the handler: the process ends now, without the system's error report or a
  // debugger prompt.
  return EXCEPTION_EXECUTE_HANDLER;
}

void install() noexcept {
  // The filter this replaces, an earlier installation of ours included, is not chained to.
  SetUnhandledExceptionFilter(crash_dump_filter);
}

// The system calls the filter on the faulting thread itself; threads need no preparation.
void prepare_thread() noexcept {}

}  // namespace kavlith::crash_dump
