/*
 * Counts frames in a ring of time buckets and derives the arrival rate from them, next to the
 * latest lag and the frame timing. One mutex covers what add changes, so a snapshot never sees
 * half a frame. Work that needs no shared state stays outside the lock.
 */
#include "stream_stats.hpp"

#include <algorithm>

namespace kavlith::stream {
namespace {

constexpr std::int64_t kDayNs = 86'400'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

StreamStats::StreamStats(std::int64_t window_ns, std::int64_t latency_window_ns)
    : bucket_ns_(std::max<std::int64_t>(1, window_ns / kBuckets)), timing_(latency_window_ns) {
  bucket_index_.fill(-1);
}

std::int64_t StreamStats::add(std::int64_t received_ns, std::uint64_t timestamp,
                              std::int64_t wall_ns) {
  const std::int64_t b = received_ns / bucket_ns_;
  // Range-checked before multiplying, so the lag never overflows.
  const std::uint64_t wall_ms = static_cast<std::uint64_t>(wall_ns / kNsPerMs);
  const std::uint64_t day_ms = kDayNs / kNsPerMs;
  std::optional<std::int64_t> lag;
  // Clamped at zero, since the unsigned subtraction would wrap.
  const std::uint64_t earliest = wall_ms > day_ms ? wall_ms - day_ms : 0;
  if (timestamp >= earliest && timestamp <= wall_ms + day_ms) {
    lag = wall_ns - static_cast<std::int64_t>(timestamp) * kNsPerMs;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int slot = static_cast<int>(b % kBuckets);
  // The slot still holds an older bucket: 23 takes slot 3 over from 13.
  if (bucket_index_[slot] != b) {
    bucket_index_[slot] = b;
    bucket_count_[slot] = 0;
  }
  ++bucket_count_[slot];
  ++latest_.received;
  latest_.latest_received_ns = received_ns;
  latest_.latest_lag_ns = lag;
  return timing_.add(timestamp, received_ns);
}

StatsSnapshot StreamStats::snapshot(std::int64_t now_ns, std::int64_t wall_now_ns) const {
  const std::int64_t now_b = now_ns / bucket_ns_;
  const std::int64_t first_b = now_b - kBuckets + 1;
  // Allocated before the lock: the I/O thread takes it for every frame.
  auto latencies = std::make_unique<LatencyWindow::Counts>();
  std::uint64_t count = 0;
  StatsSnapshot out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kBuckets; ++i) {
      // After a pause, slots keep outdated counts, so the index decides: at bucket 23 only 14 to
      // 23 count.
      if (bucket_index_[i] >= first_b && bucket_index_[i] <= now_b) count += bucket_count_[i];
    }
    // Overwrites the whole snapshot, so timing and rate_hz are set after it.
    out = latest_;
    out.timing = timing_.snapshot(now_ns, wall_now_ns, latencies.get());
  }
  FrameTiming::set_percentiles(*latencies, &out.timing);
  // Nine whole buckets and the elapsed part of the current one.
  const std::int64_t span_ns = now_ns - first_b * bucket_ns_;
  // With 100 ms buckets at 2.35 s the span starts at 1.4 s: 57 frames in 0.95 s give 60 Hz.
  out.rate_hz = static_cast<double>(count) * 1e9 / static_cast<double>(span_ns);
  return out;
}

}  // namespace kavlith::stream
