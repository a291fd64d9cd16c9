/*
 * Turns each frame's capture stamp and arrival time into a host-clock capture time, a smoothed
 * jitter and a latency sample. FrameOrder judges the stamp first, and its verdict steers
 * CaptureClock; in return, a segment closed by the clock refreshes the period that both then use.
 * snapshot() gathers the results, and set_percentiles() completes them from the copied counts.
 */
#include "frame_timing.hpp"

#include <algorithm>
#include <cmath>

namespace kavlith::stream {

std::int64_t FrameTiming::add(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept {
  const FrameOrder::Result order = order_.add(stamp_ms);
  const bool newest = order.arrival == Arrival::kFirst || order.arrival == Arrival::kNext ||
                      order.arrival == Arrival::kRestart;
  // Restarted before add(), so that this frame is mapped by the new start.
  if (order.arrival == Arrival::kRestart) clock_.restart(stamp_ms, received_ns);
  const CaptureClock::Mapped m = clock_.add(stamp_ms, received_ns, newest);
  // close_segment() comes first so that the clock gets the refreshed period; with under three
  // spacings an earlier period, if known, is passed again.
  if (m.segment_closed) {
    order_.close_segment();
    if (const auto period = order_.period_ms()) clock_.set_stamp_period_ms(*period);
  }

  if (order.arrival == Arrival::kNext && has_previous_) {
    // The capture spacing in whole periods once the period is known: whole-millisecond stamps
    // would otherwise add their rounding to every spacing.
    const std::optional<double> period = order_.period_ms();
    // With a period of 16.6 ms, two slots give 33.2e6 ns, whether the stamps lie 33 or 34 ms
    // apart.
    const double capture_spacing =
        period ? static_cast<double>(order.slots) * *period * 1e6
               : static_cast<double>(static_cast<std::int64_t>(stamp_ms - previous_stamp_)) * 1e6;
    const double d =
        std::abs(static_cast<double>(received_ns - previous_arrival_) - capture_spacing);
    // The first deviation is taken whole; later, a jitter of 2.0 ms and a deviation of 3.6 ms give
    // 2.1 ms.
    jitter_ns_ = jitter_ns_ ? *jitter_ns_ + (d - *jitter_ns_) / 16.0 : d;
  }
  // Late and duplicate frames leave previous_* alone; a restart moves them without a jitter
  // sample, so a pause adds no deviation.
  if (newest) {
    has_previous_ = true;
    previous_stamp_ = stamp_ms;
    previous_arrival_ = received_ns;
  }
  if (m.mapped) latencies_.add(received_ns, received_ns - m.capture_ns);
  return m.capture_ns;
}

TimingSnapshot FrameTiming::snapshot(std::int64_t now_ns, std::int64_t wall_now_ns,
                                     LatencyWindow::Counts* latencies) const {
  TimingSnapshot s;
  if (const auto capture = clock_.capture_clock_at(now_ns)) {
    s.clock_offset_s = (*capture - static_cast<double>(wall_now_ns)) / 1e9;
  }
  if (const auto drift = clock_.drift()) {
    s.clock_drift_ppm = drift->ppm;
    s.clock_drift_uncertainty_ppm = drift->half_width_ppm;
    s.clock_drift_settled = drift->settled;
  }
  if (const auto u = clock_.uncertainty_ns()) s.clock_uncertainty_s = *u / 1e9;
  s.clock_steps = clock_.steps();
  if (jitter_ns_) s.jitter_s = *jitter_ns_ / 1e9;
  // Milliseconds to hertz: 20 ms gives 50 Hz. period_ms() returns only positive values, so this
  // never divides by zero.
  if (const auto period = order_.period_ms()) s.nominal_rate_hz = 1e3 / *period;
  s.missing_frames = order_.missing();
  s.duplicates = order_.duplicates();
  s.reordered = order_.reordered();
  s.latency_samples = latencies_.counts_at(now_ns, latencies);
  return s;
}

// Both arguments must come from the same snapshot() call, as latency_samples is the total for
// these counts.
void FrameTiming::set_percentiles(const LatencyWindow::Counts& latencies, TimingSnapshot* s) {
  s->latency_p50_s = LatencyWindow::quantile_s(latencies, s->latency_samples, 0.50);
  s->latency_p99_s = LatencyWindow::quantile_s(latencies, s->latency_samples, 0.99);
}

}  // namespace kavlith::stream
