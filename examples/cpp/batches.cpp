// batches.cpp: the C API's own-settings client from C++17. Reads frames in batches into a
// vector, checks that none went missing, and prints the client's timing. The exit status is the
// open's result (0 to 3), 64 for a bad command line, 65 when the connection was lost.
#include <kavlith_ws_sdk.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Deleter for the unique_ptr below, so each return from main after creation releases the client,
// including the early one after a failed open.
struct Release {
  void operator()(kavlith_ws_sdk_client* client) const { kavlith_ws_sdk_release(client); }
};
using Client = std::unique_ptr<kavlith_ws_sdk_client, Release>;

// Turns the C result code into an exception, so a returned Client has passed the creation check.
Client create(std::int32_t convention, std::size_t queue_size) {
  kavlith_ws_sdk_options options;
  // Comes before the assignments, which then override just the three fields this program cares
  // about.
  kavlith_ws_sdk_options_init(&options);
  options.coordinate_type = convention;
  options.queue_size = queue_size;
  options.host = "127.0.0.1";
  kavlith_ws_sdk_client* client = nullptr;
  const std::int32_t rc = kavlith_ws_sdk_create(&options, &client);
  if (rc != KAVLITH_WS_SDK_OK) {
    throw std::runtime_error("kavlith_ws_sdk_create: " + std::to_string(rc));
  }
  return Client(client);
}

// "-" for a value the client does not know yet (NaN).
std::string ms(double seconds) {
  // Tested first because NaN would otherwise be formatted as a number; 0.0123 gives "12.3 ms".
  if (std::isnan(seconds)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000.0);
  return text;
}

// At namespace scope because the close callback is a lambda without captures, as a C function
// pointer requires; atomic because that callback and main's loop share it.
std::atomic<bool> lost{false};

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  double seconds = 3.0;
  try {
    if (argc < 2 || argc > 3) throw std::invalid_argument("argument count");
    port = std::stol(argv[1]);
    if (argc == 3) seconds = std::stod(argv[2]);
  } catch (const std::exception&) {
    // Also undoes a port that parsed before SECONDS failed: "8080 abc" stores 8080, then stod
    // throws, and 0 sends it to the usage message.
    port = 0;
  }
  // The negated range also rejects NaN, for which both comparisons are false.
  if (port < 1 || port > 65535 || !(seconds > 0 && seconds <= 3600)) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]  (PORT 1..65535, SECONDS in (0, 3600])\n",
                 argv[0]);
    return 64;
  }

  Client client = create(/*convention=*/3, /*queue_size=*/1024);
  kavlith_ws_sdk_set_exception_close_callback(client.get(), nullptr, [](void*) { lost = true; });
  constexpr std::string_view name = "batches.cpp";
  const std::int32_t code = kavlith_ws_sdk_open(client.get(), static_cast<std::uint16_t>(port),
                                                name.data(), name.size(), 1);
  std::printf("open: %d\n", static_cast<int>(code));
  if (code != KAVLITH_WS_SDK_OK) return code;

  std::vector<kavlith_ws_sdk_frame> batch(64);
  std::uint64_t total = 0, next_sequence = 1, gaps = 0;
  // Whole nanoseconds: 3.0 s adds 3000000000, and the 3600 s limit stays far inside 64 bits.
  const std::int64_t stop = kavlith_ws_sdk_now_ns() + static_cast<std::int64_t>(seconds * 1e9);
  while (kavlith_ws_sdk_now_ns() < stop && !lost) {
    std::size_t n = 0;
    if (kavlith_ws_sdk_read(client.get(), batch.data(), sizeof batch[0], batch.size(), 30, 1000,
                            &n) != KAVLITH_WS_SDK_OK) {
      break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // The queue is large enough that nothing is dropped: sequences follow one another.
      if (batch[i].sequence != next_sequence) ++gaps;
      // Resynchronises on the frame just seen, so a run of missing frames counts once: 1, 2, 5, 6
      // gives one gap.
      next_sequence = batch[i].sequence + 1;
    }
    // total is still 0 only until the first non-empty batch is added below; n > 0 also keeps
    // batch[n - 1] in range.
    if (n > 0 && total == 0) {
      std::printf("batch 1: %zu frames, seq %llu..%llu\n", n,
                  static_cast<unsigned long long>(batch[0].sequence),
                  static_cast<unsigned long long>(batch[n - 1].sequence));
    }
    total += n;
  }

  kavlith_ws_sdk_stats stats;
  // The other fields stay uninitialised, so they are read only after the call reports success.
  stats.size = sizeof stats;
  if (kavlith_ws_sdk_get_stats(client.get(), &stats) == KAVLITH_WS_SDK_OK) {
    std::printf("stats: received %llu dropped %llu latency p50 %s p99 %s\n",
                static_cast<unsigned long long>(stats.received),
                static_cast<unsigned long long>(stats.dropped), ms(stats.latency_p50_s).c_str(),
                ms(stats.latency_p99_s).c_str());
  }
  kavlith_ws_sdk_close(client.get());
  std::printf("frames: %llu in sequence, %llu gaps%s (library %s)\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(gaps),
              lost ? " (connection lost)" : "", kavlith_ws_sdk_version_str());
  return lost ? 65 : 0;
}
