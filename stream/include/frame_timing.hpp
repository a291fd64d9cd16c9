#pragma once

#include <cstdint>
#include <optional>

#include "capture_clock.hpp"
#include "frame_order.hpp"
#include "latency_window.hpp"

namespace kavlith::stream {

/// What FrameTiming knows at one moment; empty optionals are "not known (yet)".
struct TimingSnapshot {
  std::optional<double> clock_offset_s;  ///< capture clock minus this machine's wall clock
  std::optional<double> clock_drift_ppm;  ///< CaptureClock::drift()
  std::optional<double> clock_drift_uncertainty_ppm;  ///< its 95 % interval's half-width
  bool clock_drift_settled = false;
  std::optional<double> clock_uncertainty_s;
  std::uint64_t clock_steps = 0;
  std::optional<double> latency_p50_s;  ///< arrival minus mapped capture, over the window
  std::optional<double> latency_p99_s;
  std::uint64_t latency_samples = 0;  ///< the frames the percentiles rest on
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
  /// @param latency_window_ns the latency percentiles cover the frames that arrived this
  ///        recently (LatencyWindow)
  explicit FrameTiming(std::int64_t latency_window_ns = 10'000'000'000) noexcept
      : latencies_(latency_window_ns) {}

  std::int64_t latency_window_ns() const noexcept { return latencies_.window_ns(); }

  /// Takes one frame in; returns its capture time on the host clock (its arrival when unknown).
  std::int64_t add(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept;

  /**
   * @brief Everything but the latency percentiles, and the latency counts they come from.
   * @param now_ns      the host clock now
   * @param wall_now_ns the wall clock at the same moment (for the offset)
   * @param latencies   receives the window's latency counts (sets latency_samples), so that a
   *                    caller holding a lock leaves the percentiles for after it
   */
  TimingSnapshot snapshot(std::int64_t now_ns, std::int64_t wall_now_ns,
                          LatencyWindow::Counts* latencies) const;

  /// Sets latency_p50_s and latency_p99_s from the window's counts; none for none.
  static void set_percentiles(const LatencyWindow::Counts& latencies, TimingSnapshot* s);

 private:
  FrameOrder order_;
  CaptureClock clock_;

  bool has_previous_ = false;  ///< previous_* hold the newest frame so far
  std::uint64_t previous_stamp_ = 0;
  std::int64_t previous_arrival_ = 0;
  std::optional<double> jitter_ns_;

  LatencyWindow latencies_;
};

}  // namespace kavlith::stream
