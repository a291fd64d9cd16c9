// watch.cpp: the C API from C++17. Connects to the capture server on 127.0.0.1:PORT, prints
// frames for a few seconds and closes; the exit status is the result of the open (0 connected,
// 1 already connected, 2 connection failed, 3 closed while opening), 64 for a bad command line,
// 65 when the connection was lost while watching.
#include <kavlith_ws_sdk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The handle has exactly one creating and one releasing function: a unique_ptr owns it.
struct Release {
  void operator()(void* handle) const { kavlith_ws_sdk_release(handle); }
};
using Client = std::unique_ptr<void, Release>;

struct WatchState {
  std::atomic<unsigned long> frames{0};
  std::atomic<bool> lost{false};
};

// Runs on the client's I/O thread; copies what it prints while the record is valid.
void on_frame(const QuatMsg* msg, void* user_data) {
  auto* state = static_cast<WatchState*>(user_data);
  unsigned long n = ++state->frames;
  if (n <= 3 || n % 30 == 0) {
    std::printf("frame %lu t=%llu root=(%.3f %.3f %.3f %.3f)\n", n,
                static_cast<unsigned long long>(msg->timestamp), msg->quat[0][0], msg->quat[0][1],
                msg->quat[0][2], msg->quat[0][3]);
    std::fflush(stdout);
  }
}

void on_lost(void* user_data) { static_cast<WatchState*>(user_data)->lost = true; }

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  double seconds = 3.0;
  try {
    if (argc < 2 || argc > 3) throw std::invalid_argument("argument count");
    port = std::stol(argv[1]);
    if (argc == 3) seconds = std::stod(argv[2]);
  } catch (const std::exception&) {
    port = 0;
  }
  if (port < 1 || port > 65535 || !(seconds > 0 && seconds <= 3600)) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]  (PORT 1..65535, SECONDS in (0, 3600])\n",
                 argv[0]);
    return 64;
  }

  WatchState state;
  Client client(kavlith_ws_sdk_new(0, 0));
  if (!client) {
    std::fprintf(stderr, "watch_cpp: the client could not be created\n");
    return 2;
  }
  kavlith_ws_sdk_set_pose_msg_callback(client.get(), &state, on_frame);
  kavlith_ws_sdk_set_exception_close_callback(client.get(), &state, on_lost);

  constexpr std::string_view name = "watch.cpp";
  const std::int32_t code = kavlith_ws_sdk_open(client.get(), static_cast<std::uint16_t>(port),
                                                name.data(), name.size(), 1);
  std::printf("open: %d\n", static_cast<int>(code));
  if (code != 0) return code;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && !state.lost) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  QuatMsg last{};
  if (kavlith_ws_sdk_get_last_msg(client.get(), &last) == 0) {
    std::printf("latest: t=%llu\n", static_cast<unsigned long long>(last.timestamp));
  }
  kavlith_ws_sdk_close(client.get());
  client.reset();
  std::printf("frames: %lu%s\n", state.frames.load(), state.lost ? " (connection lost)" : "");
  return state.lost ? 65 : 0;
}
