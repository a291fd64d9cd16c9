// A Windows program that dies of an access violation in one of several ways, for
// test_crash_dump: it links the C API's DLL the way an application does.
//
//   crash_child <case> [port]
//
// Cases: main_thread, plain_thread, io_thread (needs the port of a server that closes the
// connection after the hello), no_client, unwritable, stale_file, other_filter_before,
// other_filter_before_twice, other_filter_between, chaining_filter_between.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kavlith_ws_sdk.h"

namespace {

void fault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

std::string dump_name() {
  return "KavlithSDKCrashDump_" + std::to_string(GetCurrentProcessId()) + ".dmp";
}

// A filter of the host application's own: it appends one line to other_filter_ran per call,
// with the exception's code and whether the library's dump was already complete, so the test
// can tell whether, when and how often it ran.
LPTOP_LEVEL_EXCEPTION_FILTER g_displaced = nullptr;  // what the host's filter replaced

void note_call(const char* kind, EXCEPTION_POINTERS* pointers) {
  WIN32_FILE_ATTRIBUTE_DATA dump{};
  const bool dumped = GetFileAttributesExA(dump_name().c_str(), GetFileExInfoStandard, &dump) &&
                      (dump.nFileSizeLow > 0 || dump.nFileSizeHigh > 0);
  char line[96];
  std::snprintf(line, sizeof line, "%s %08lx dump=%d\n", kind,
                static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode),
                dumped ? 1 : 0);
  HANDLE f = CreateFileA("other_filter_ran", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  CloseHandle(f);
}

LONG WINAPI other_filter(EXCEPTION_POINTERS* pointers) {
  note_call("other", pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// A reporter that calls the filter it displaced when done, as crash reporters sharing a process
// do.
LONG WINAPI chaining_filter(EXCEPTION_POINTERS* pointers) {
  note_call("chaining", pointers);
  return g_displaced ? g_displaced(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void on_frame(const QuatMsg*, void*) {}
void crash_on_close(void*) { fault(); }

}  // namespace

int main(int argc, char** argv) {
  // Without a filter of ours the system's last resort must not start a debugger or show a
  // dialog, which would leave the test waiting for nobody.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (argc < 2) return 2;
  const std::string which = argv[1];

  if (which == "no_client") fault();

  if (which == "unwritable") {
    // A folder where the dump file would go: CreateFileA cannot create the file.
    if (!CreateDirectoryA(dump_name().c_str(), nullptr)) return 3;
  }
  if (which == "stale_file") {
    // A file left under this name by an earlier process with the same id.
    std::FILE* f = std::fopen(dump_name().c_str(), "wb");
    if (!f) return 3;
    static char junk[1 << 20];
    std::memset(junk, 0xff, sizeof(junk));
    for (int i = 0; i < 16; ++i) std::fwrite(junk, 1, sizeof(junk), f);
    std::fclose(f);
  }

  if (which == "other_filter_before" || which == "other_filter_before_twice") {
    SetUnhandledExceptionFilter(other_filter);
  }

  void* client = kavlith_ws_sdk_new(0, 0);
  if (!client) return 4;

  if (which == "other_filter_before_twice") {
    // Ours is in front already: the second creation must not make it its own predecessor.
    if (!kavlith_ws_sdk_new(0, 0)) return 4;
  }
  if (which == "other_filter_between" || which == "chaining_filter_between") {
    g_displaced = SetUnhandledExceptionFilter(which == "other_filter_between" ? other_filter
                                                                              : chaining_filter);
    // The second creation puts the dump filter back in front, keeping the host's behind it.
    if (!kavlith_ws_sdk_new(0, 0)) return 4;
  }

  if (which == "plain_thread") {
    // A thread that has nothing to do with any client.
    std::thread(fault).join();
  } else if (which == "io_thread") {
    if (argc < 3) return 2;
    kavlith_ws_sdk_set_pose_msg_callback(client, nullptr, on_frame);
    kavlith_ws_sdk_set_exception_close_callback(client, nullptr, crash_on_close);
    const auto port = static_cast<uint16_t>(std::stoi(argv[2]));
    if (kavlith_ws_sdk_open(client, port, "crash", 4, 0) != 0) return 5;
    // The server closes the connection after the hello; the callback faults on the I/O thread.
    Sleep(30000);
    return 6;
  } else {
    fault();
  }
  return 7;  // not reached when the fault ends the process
}
