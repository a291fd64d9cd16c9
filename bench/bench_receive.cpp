// The native ceiling of the end-to-end benchmarks (bench/run.py): a kavlith::WebsocketClient
// with no Python anywhere, receiving from bench_sender. Prints "ready" once open returned, then
// one JSON line when --count frames have arrived:
//   flood: {"end_us": <CLOCK_MONOTONIC us at the last frame>}
//   paced: {"p50": .., "p99": .., "p999": .., "n": ..} of arrival minus the sender's stamp, us
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "websocket_client.hpp"

namespace {

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long percentile(std::vector<long long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long count = 0;
  bool paced = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--count")) count = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mode")) paced = !std::strcmp(argv[i + 1], "paced");
  }
  if (port <= 0 || count <= 0) {
    std::fprintf(stderr, "usage: bench_receive --port N --count N [--mode flood|paced]\n");
    return 2;
  }
  std::vector<long long> lat;
  lat.reserve(paced ? static_cast<std::size_t>(count) : 0);
  std::atomic<long> seen{0};
  std::promise<long long> finished;
  std::ostringstream quiet;
  kavlith::WebsocketClient client;
  client.set_log(0, &quiet, 0, &quiet);
  client.set_pose_msg_callback([&](const kavlith::WebsocketClient::PoseMsg* m) {
    const long long t = now_us();
    if (paced) lat.push_back(t - static_cast<long long>(kavlith::frame_timestamp(m->timestamp)));
    if (seen.fetch_add(1) + 1 == count) finished.set_value(t);
  });
  if (client.open(static_cast<std::uint16_t>(port), "bench-native", 0) != 0) {
    std::fprintf(stderr, "bench_receive: open failed\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  auto done = finished.get_future();
  if (done.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
    std::fprintf(stderr, "bench_receive: %ld of %ld frames\n", seen.load(), count);
    return 1;
  }
  const long long end_us = done.get();
  client.close();
  if (paced) {
    std::printf("{\"p50\": %lld, \"p99\": %lld, \"p999\": %lld, \"n\": %zu}\n",
                percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 0.999), lat.size());
  } else {
    std::printf("{\"end_us\": %lld}\n", end_us);
  }
  return 0;
}
