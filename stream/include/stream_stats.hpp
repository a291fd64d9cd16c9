#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <memory>

#include "frame_timing.hpp"

namespace kavlith::stream {

/// A snapshot of StreamStats at one moment.
struct StatsSnapshot {
  std::uint64_t received = 0;
  double rate_hz = 0.0;
  std::optional<std::int64_t> latest_received_ns;  ///< monotonic; empty before the first frame
  std::optional<std::int64_t> latest_lag_ns;       ///< see StreamStats::add
  TimingSnapshot timing;
};

/**
 * @brief Per-client frame counters, written by the I/O thread and read from any thread.
 *
 * The rate counts arrivals in ten buckets of a tenth of the window each: constant work per
 * frame, and a rate that follows a change within one bucket.
 */
class StreamStats {
 public:
  /// @param window_ns the rate's span; latency_window_ns the latency percentiles' (FrameTiming)
  StreamStats(std::int64_t window_ns, std::int64_t latency_window_ns);

  std::int64_t window_ns() const noexcept { return bucket_ns_ * kBuckets; }
  std::int64_t latency_window_ns() const noexcept { return timing_.latency_window_ns(); }

  /**
   * @brief Counts one frame.
   * @param received_ns monotonic arrival time
   * @param timestamp   the frame's timestamp, read as milliseconds since the Unix epoch
   * @param wall_ns     wall-clock time at arrival (wall_ns())
   * @returns the frame's capture time on the monotonic clock (FrameTiming::add)
   * @remark The lag (wall_ns minus the timestamp) is kept only when the timestamp lies within a
   *         day of wall_ns: capture applications that count something else than wall-clock
   *         milliseconds get no lag rather than a meaningless one.
   */
  std::int64_t add(std::int64_t received_ns, std::uint64_t timestamp, std::int64_t wall_ns);

  /// @param wall_now_ns wall_ns() read at now_ns (the clock offset compares the two clocks)
  StatsSnapshot snapshot(std::int64_t now_ns, std::int64_t wall_now_ns) const;

 private:
  static constexpr int kBuckets = 10;

  mutable std::mutex mutex_;
  std::int64_t bucket_ns_;
  std::array<std::int64_t, kBuckets> bucket_index_{};  ///< which bucket each slot counts
  std::array<std::uint64_t, kBuckets> bucket_count_{};
  StatsSnapshot latest_;
  FrameTiming timing_;
};

}  // namespace kavlith::stream
