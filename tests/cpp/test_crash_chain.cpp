// The crash handler shares the process with a host's own (Linux): crash_host (beside this
// program) installs a handler of its own, creates clients through the C library, and dies; the
// library's dump must be written first, and the host's handler must then run as it was
// installed, with the original signal, code and address. Each case runs in a fresh folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kChildTimeout = std::chrono::seconds(60);

std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string s(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return s.substr(0, s.find_last_of('/') + 1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Exit {
  pid_t pid = 0;
  int exit_code = -1;  ///< when it exited
  int signal = 0;      ///< when a signal ended it
};

// The exception stream of a dump: the signal as the code, and the fault address.
struct DumpException {
  std::uint32_t code = 0;
  std::uint64_t address = 0;
};

std::optional<DumpException> dump_exception(const std::string& bytes) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    if (at + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  if (bytes.size() < 32 || u32(0) != 0x504D444D) return std::nullopt;  // "MDMP"
  for (std::uint32_t i = 0, n = u32(8), dir = u32(12); i < n; ++i) {
    if (u32(dir + 12 * i) != 6) continue;  // ExceptionStream
    const std::uint32_t at = u32(dir + 12 * i + 8);
    // Thread id, alignment, then MINIDUMP_EXCEPTION: code, flags, record, address.
    return DumpException{u32(at + 8), u64(at + 24)};
  }
  return std::nullopt;
}

class CrashChain : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavlith-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }

  void TearDown() override {
    for (const auto& name : files()) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }

  Exit run(const std::string& which) {
    Exit result;
    const std::string exe = program_folder() + "crash_host";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      // The library's own log lines stay out of the test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(exe.c_str(), exe.c_str(), which.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    result.pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "crash_host " << which << " did not end within 60 s";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }

  std::string dump(const Exit& child) const {
    return read_file(dir_ + "KavlithSDKCrashDump_" + std::to_string(child.pid) + ".dmp");
  }

  /// The host handler's lines: kind, signal, code, address (hex), whether the dump was there.
  std::vector<std::string> host_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ + "host_handler_ran"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
};

TEST_F(CrashChain, HostHandlerInstalledFirstRunsAfterTheDumpWithTheFaultsSignalAndAddress) {
  const Exit child = run("siginfo");
  EXPECT_EQ(child.exit_code, 42);  // the host's handler decided the end
  // SEGV_MAPERR (1) at address 0x10, with the dump already complete.
  EXPECT_EQ(host_lines(), std::vector<std::string>{"siginfo 11 1 10 dump=1"});
  const auto e = dump_exception(dump(child));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(e->address, 0x10u);
}

TEST_F(CrashChain, HostHandlerWithoutSiginfoIsCalledWithTheSignalNumber) {
  const Exit child = run("plain");
  EXPECT_EQ(child.signal, SIGSEGV);  // the host re-raised with the default action
  EXPECT_EQ(host_lines(), std::vector<std::string>{"plain 11 0 0 dump=1"});
  EXPECT_TRUE(dump_exception(dump(child)).has_value());
}

TEST_F(CrashChain, AbortReachesTheHostsHandlerAsSentByTheThreadItself) {
  const Exit child = run("abort");
  EXPECT_EQ(child.exit_code, 43);
  // abort() raises with tgkill: si_code SI_TKILL (-6), the sender (the child itself) in si_pid,
  // which shares its place with si_addr.
  std::ostringstream pid_hex;
  pid_hex << std::hex << child.pid;
  EXPECT_EQ(host_lines(), std::vector<std::string>{"siginfo 6 -6 " + pid_hex.str() + " dump=1"});
  const auto e = dump_exception(dump(child));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, static_cast<std::uint32_t>(SIGABRT));
}

TEST_F(CrashChain, ASignalSentByAProcessKeepsItsSiginfo) {
  const Exit child = run("sent");
  EXPECT_EQ(child.exit_code, 44);
  // kill(): SI_USER (0), and the host's si_addr reads the sender's pid and uid.
  const auto lines = host_lines();
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream fields(lines[0]);
  std::string kind, dumped, address_hex;
  int signo = 0, code = -1;
  fields >> kind >> signo >> code >> address_hex >> dumped;
  EXPECT_EQ(signo, SIGSEGV);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dumped, "dump=1");
  // si_pid sits where si_addr does: the low 32 bits are the sender, this child.
  EXPECT_EQ(std::stoull(address_hex, nullptr, 16) & 0xFFFFFFFFu,
            static_cast<std::uint64_t>(child.pid));
}

TEST_F(CrashChain, TwoClientsDoNotChainTheHandlerToItself) {
  const Exit child = run("twice");
  EXPECT_EQ(child.signal, SIGSEGV);
  EXPECT_EQ(host_lines(), std::vector<std::string>{"siginfo 11 1 10 dump=1"});
}

TEST_F(CrashChain, AChainingReporterInstalledBetweenClientsRunsOnceAfterTheDump) {
  const Exit child = run("between");
  EXPECT_EQ(child.signal, SIGSEGV);
  EXPECT_EQ(host_lines(), std::vector<std::string>{"chaining 11 1 10 dump=1"});
  const auto e = dump_exception(dump(child));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->address, 0x10u);
}

// No interpreter's recursion guard here: the stack really runs out. The dump is written from
// the alternate stack, and the host's handler (also on the alternate stack) runs afterwards.
TEST_F(CrashChain, StackOverflowIsDumpedAndThenHandedToTheHost) {
  const Exit child = run("stack_overflow");
  EXPECT_EQ(child.exit_code, 45);
  const auto lines = host_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("siginfo 11 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" dump=1"), std::string::npos) << lines[0];
  const auto e = dump_exception(dump(child));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, static_cast<std::uint32_t>(SIGSEGV));
}

TEST_F(CrashChain, StackOverflowWithoutAHostHandlerIsDumpedAndDiesOfTheSignal) {
  const Exit child = run("stack_overflow_no_host");
  EXPECT_EQ(child.signal, SIGSEGV);
  const auto e = dump_exception(dump(child));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, static_cast<std::uint32_t>(SIGSEGV));
}

}  // namespace
