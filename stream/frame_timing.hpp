#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture_clock.hpp"
#include "frame_order.hpp"

namespace kavlith::stream {

/// What FrameTiming knows at one moment; empty optionals are "not known (yet)".
struct TimingSnapshot {
  std::optional<double> clock_offset_s;  ///< capture clock minus this machine's wall clock
  std::optional<double> clock_drift_ppm;
  std::optional<double> clock_uncertainty_s;
  std::uint64_t clock_steps = 0;
  std::optional<double> latency_p50_s;  ///< arrival minus mapped capture, over the window
  std::optional<double> latency_p99_s;
  std::optional<double> jitter_s;  ///< smoothed inter-arrival jitter
  std::optional<double> nominal_rate_hz;
  std::uint64_t missing_frames = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
};

/**
 * @brief One client's timing: each frame's capture time on the host clock (CaptureClock), its
 *        place in the sequence (FrameOrder), inter-arrival jitter and a window of latencies.
 *
 * The jitter is the smoothed mean deviation of each arrival spacing from its capture spacing
 * (one sixteenth of each new deviation, as RTP receivers estimate interarrival jitter).
 * Not thread-safe; constant work per frame.
 */
class FrameTiming {
 public:
  /// Latencies kept for the percentiles: the window's, up to this many frames.
  static constexpr std::size_t kLatencies = 4096;

  /// Takes one frame in; returns its capture time on the host clock (its arrival when unknown).
  std::int64_t add(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept;

  /**
   * @brief Everything but the latency percentiles, and the latencies they come from.
   * @param now_ns      the host clock now
   * @param wall_now_ns the wall clock at the same moment (for the offset)
   * @param window_ns   the latencies of the frames that arrived this recently count
   * @param latencies   receives them (nanoseconds); reserve kLatencies first, so that a caller
   *                    holding a lock allocates nothing under it
   */
  TimingSnapshot snapshot(std::int64_t now_ns, std::int64_t wall_now_ns, std::int64_t window_ns,
                          std::vector<std::int64_t>* latencies) const;

  /// Sets latency_p50_s and latency_p99_s from latencies (reordered); none for none.
  static void set_percentiles(std::vector<std::int64_t>* latencies, TimingSnapshot* s);

 private:
  FrameOrder order_;
  CaptureClock clock_;

  bool has_previous_ = false;  ///< previous_* hold the newest frame so far
  std::uint64_t previous_stamp_ = 0;
  std::int64_t previous_arrival_ = 0;
  std::optional<double> jitter_ns_;

  std::array<std::int64_t, kLatencies> latency_at_{};  ///< a ring: arrival of each latency
  std::array<std::int64_t, kLatencies> latency_ns_{};
  std::size_t latencies_ = 0;  ///< how many were ever added
};

}  // namespace kavlith::stream
