// The crash dump on Windows: a process that created a client and then dies of an unhandled
// exception leaves KavlithSDKCrashDump_<pid>.dmp in its current directory and ends with the
// exception's code. Each case runs crash_child.exe (beside this program) in a fresh folder and
// reads the dump with the small reader below: Wine's writer adds a private stream that some
// general-purpose readers reject, and the streams checked here are few.

// winsock2.h brings windows.h in the order Asio (in the loopback server) needs.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"

namespace {

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kChildTimeoutMs = 60000;

// ---- a minimal minidump reader -------------------------------------------------------------

constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kMiscInfoStream = 15;

struct Exception {
  std::uint32_t thread_id = 0;
  std::uint32_t code = 0;
  std::vector<std::uint64_t> parameters;
};

class Minidump {
 public:
  explicit Minidump(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  static std::optional<Minidump> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Minidump(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
  }

  std::size_t size() const { return bytes_.size(); }

  bool valid_header() const {
    return bytes_.size() >= 32 && u32(0) == 0x504D444D && (u32(4) & 0xFFFF) == 0xA793;
  }

  /// Offset of a stream's data, or nothing when the directory has no such stream.
  std::optional<std::uint32_t> stream(std::uint32_t type) const {
    const std::uint32_t count = u32(8);
    const std::uint32_t directory = u32(12);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = directory + 12u * i;
      if (u32(entry) == type) return u32(entry + 8);
    }
    return std::nullopt;
  }

  std::optional<Exception> exception() const {
    auto at = stream(kExceptionStream);
    if (!at) return std::nullopt;
    // MINIDUMP_EXCEPTION_STREAM: thread id, alignment, then MINIDUMP_EXCEPTION (code, flags,
    // record, address, parameter count, alignment, 15 parameters).
    Exception e;
    e.thread_id = u32(*at);
    e.code = u32(*at + 8);
    const std::uint32_t n = u32(*at + 32);
    for (std::uint32_t i = 0; i < n && i < 15; ++i) e.parameters.push_back(u64(*at + 40 + 8 * i));
    return e;
  }

  std::vector<std::uint32_t> thread_ids() const {
    std::vector<std::uint32_t> ids;
    if (auto at = stream(kThreadListStream)) {
      const std::uint32_t count = u32(*at);
      for (std::uint32_t i = 0; i < count; ++i) ids.push_back(u32(*at + 4 + 48 * i));
    }
    return ids;
  }

  /// Base names of the loaded modules, lower-cased.
  std::vector<std::string> module_names() const {
    std::vector<std::string> names;
    if (auto at = stream(kModuleListStream)) {
      const std::uint32_t count = u32(*at);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t name_rva = u32(*at + 4 + 108 * i + 20);
        const std::uint32_t length = u32(name_rva);  // in bytes, UTF-16
        std::string name;
        for (std::uint32_t c = 0; c < length / 2; ++c) {
          const char16_t ch = u16(name_rva + 4 + 2 * c);
          if (ch == u'\\' || ch == u'/') {
            name.clear();
          } else {
            name.push_back(static_cast<char>(ch < 0x80 ? std::tolower(ch) : '?'));
          }
        }
        names.push_back(name);
      }
    }
    return names;
  }

  std::optional<std::uint32_t> process_id() const {
    auto at = stream(kMiscInfoStream);
    // MINIDUMP_MISC_INFO: size, flags (bit 0: the process id is present), process id.
    if (!at || !(u32(*at + 4) & 1)) return std::nullopt;
    return u32(*at + 8);
  }

 private:
  template <class T>
  T read(std::size_t at) const {
    T v{};
    if (at + sizeof(T) <= bytes_.size()) std::memcpy(&v, bytes_.data() + at, sizeof(T));
    return v;
  }
  std::uint16_t u16(std::size_t at) const { return read<std::uint16_t>(at); }
  std::uint32_t u32(std::size_t at) const { return read<std::uint32_t>(at); }
  std::uint64_t u64(std::size_t at) const { return read<std::uint64_t>(at); }

  std::vector<char> bytes_;
};

// ---- running the child ----------------------------------------------------------------------

std::string program_folder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

class CrashDump : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    char folder[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(temp, "kcd", 0, folder), 0u);
    // GetTempFileName created a file of that name: make it a folder instead.
    ASSERT_TRUE(DeleteFileA(folder));
    ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
    dir_ = std::string(folder) + "\\";
  }

  void TearDown() override {
    for (const auto& name : files()) {
      const std::string path = dir_ + name;
      if (!DeleteFileA(path.c_str())) RemoveDirectoryA(path.c_str());
    }
    RemoveDirectoryA(dir_.c_str());
  }

  struct Child {
    DWORD pid = 0;
    DWORD main_thread = 0;
    DWORD exit_code = 0;
  };

  /// Starts crash_child.exe in the test's folder, waits for it (bounded) and returns its ids
  /// and exit code.
  Child run(const std::string& args) {
    Child child;
    std::string command = "\"" + program_folder() + "crash_child.exe\" " + args;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir_.c_str(),
                        &startup, &info)) {
      ADD_FAILURE() << "cannot start " << command << ": error " << GetLastError();
      return child;
    }
    if (WaitForSingleObject(info.hProcess, kChildTimeoutMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "crash_child " << args << " did not end within 60 s";
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, kChildTimeoutMs);
    }
    child.pid = info.dwProcessId;
    child.main_thread = info.dwThreadId;
    GetExitCodeProcess(info.hProcess, &child.exit_code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return child;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir_ + "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
  }

  static std::string dump_name(DWORD pid) {
    return "KavlithSDKCrashDump_" + std::to_string(pid) + ".dmp";
  }

  /// What every dump must show: the access violation as the exception, on a thread of the
  /// thread list, the process id, and the program and the DLL among the modules.
  Minidump check_dump(const Child& child) {
    auto md = Minidump::load(dir_ + dump_name(child.pid));
    EXPECT_TRUE(md.has_value()) << "no " << dump_name(child.pid);
    if (!md) return Minidump({});
    EXPECT_TRUE(md->valid_header());
    auto e = md->exception();
    EXPECT_TRUE(e.has_value()) << "no exception stream";
    if (e) {
      EXPECT_EQ(e->code, kAccessViolation);
      // An access violation's parameters: 1 for a write, then the address: null.
      EXPECT_EQ(e->parameters, (std::vector<std::uint64_t>{1, 0}));
      const auto ids = md->thread_ids();
      EXPECT_NE(std::find(ids.begin(), ids.end(), e->thread_id), ids.end());
    }
    EXPECT_EQ(md->process_id(), std::optional<std::uint32_t>(child.pid));
    const auto modules = md->module_names();
    for (const char* expected : {"crash_child.exe", "kavlith_ws_sdk.dll"}) {
      EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end()) << expected;
    }
    return *md;
  }

  std::string dir_;
};

TEST_F(CrashDump, FaultOnTheMainThreadLeavesADumpAndEndsWithTheExceptionCode) {
  const Child child = run("main_thread");
  EXPECT_EQ(child.exit_code, kAccessViolation);
  EXPECT_EQ(files(), std::vector<std::string>{dump_name(child.pid)});
  const Minidump md = check_dump(child);
  EXPECT_EQ(md.exception()->thread_id, child.main_thread);
}

TEST_F(CrashDump, FaultOnAThreadUnrelatedToTheClientsIsDumpedWithThatThread) {
  const Child child = run("plain_thread");
  EXPECT_EQ(child.exit_code, kAccessViolation);
  const Minidump md = check_dump(child);
  ASSERT_TRUE(md.exception().has_value());
  EXPECT_NE(md.exception()->thread_id, child.main_thread);
}

TEST_F(CrashDump, FaultInACallbackOnTheClientsIoThreadIsDumped) {
  kavlith::testing::LoopbackServer server;
  Minidump md({});
  Child child;
  // The server ends the connection after the child's open has returned (an open waits 800 ms;
  // a close before that would make it return 3), and the child's close callback faults.
  std::thread closer([&] {
    if (server.wait_for_hellos(1, std::chrono::seconds(30)).size() == 1) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      server.close_latest();
    }
  });
  child = run("io_thread " + std::to_string(server.port()));
  closer.join();
  EXPECT_EQ(child.exit_code, kAccessViolation);
  md = check_dump(child);
  ASSERT_TRUE(md.exception().has_value());
  EXPECT_NE(md.exception()->thread_id, child.main_thread);
}

TEST_F(CrashDump, WithoutAClientNoFilterIsInstalled) {
  const Child child = run("no_client");
  EXPECT_EQ(child.exit_code, kAccessViolation);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(CrashDump, FileThatCannotBeCreatedEndsTheProcessWithoutADump) {
  // A folder already holds the dump's name.
  const Child child = run("unwritable");
  EXPECT_EQ(child.exit_code, kAccessViolation);
  EXPECT_EQ(files(), std::vector<std::string>{dump_name(child.pid)});
  const DWORD attributes = GetFileAttributesA((dir_ + dump_name(child.pid)).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(CrashDump, TwoCrashedProcessesLeaveTwoFiles) {
  const Child first = run("main_thread");
  const Child second = run("main_thread");
  ASSERT_NE(first.pid, second.pid);
  std::vector<std::string> expected{dump_name(first.pid), dump_name(second.pid)};
  std::vector<std::string> found = files();
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  check_dump(first);
  check_dump(second);
}

TEST_F(CrashDump, AnOlderFileOfTheSameNameIsReplaced) {
  // The child first writes 16 MiB under its own dump name, as a process with a reused id left.
  const Child child = run("stale_file");
  EXPECT_EQ(child.exit_code, kAccessViolation);
  const Minidump md = check_dump(child);
  EXPECT_LT(md.size(), 16u << 20);
}

// A filter the host set: called once, after the dump, with the exception; its verdict (continue
// the search) lets the system end the process with the exception's code. Set before the first
// creation, before two creations (ours is never its own predecessor), or between two creations
// (the second puts ours back in front); a filter that chains back to ours is not called twice.
struct HostFilterCase {
  const char* args;
  const char* line;
};

class HostFilter : public CrashDump, public ::testing::WithParamInterface<HostFilterCase> {};

TEST_P(HostFilter, RunsOnceAfterTheDump) {
  const Child child = run(GetParam().args);
  EXPECT_EQ(child.exit_code, kAccessViolation);
  check_dump(child);
  std::ifstream in(dir_ + "other_filter_ran");
  const std::string ran((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(ran, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    CrashDump, HostFilter,
    ::testing::Values(HostFilterCase{"other_filter_before", "other c0000005 dump=1\n"},
                      HostFilterCase{"other_filter_before_twice", "other c0000005 dump=1\n"},
                      HostFilterCase{"other_filter_between", "other c0000005 dump=1\n"},
                      HostFilterCase{"chaining_filter_between", "chaining c0000005 dump=1\n"}),
    [](const auto& info) {
      std::string name = info.param.args;
      name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
      return name;
    });

}  // namespace
