#include "frame_timing.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavlith::stream {

std::int64_t FrameTiming::add(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept {
  const FrameOrder::Result order = order_.add(stamp_ms);
  const bool newest = order.arrival == Arrival::kFirst || order.arrival == Arrival::kNext ||
                      order.arrival == Arrival::kRestart;
  if (order.arrival == Arrival::kRestart) clock_.restart(stamp_ms, received_ns);
  const CaptureClock::Mapped m = clock_.add(stamp_ms, received_ns, newest);
  if (m.segment_closed) order_.close_segment();

  if (order.arrival == Arrival::kNext && has_previous_) {
    // The capture spacing in whole periods once the period is known: whole-millisecond stamps
    // would otherwise add their rounding to every spacing.
    const std::optional<double> period = order_.period_ms();
    const double capture_spacing =
        period ? static_cast<double>(order.slots) * *period * 1e6
               : static_cast<double>(static_cast<std::int64_t>(stamp_ms - previous_stamp_)) * 1e6;
    const double d =
        std::abs(static_cast<double>(received_ns - previous_arrival_) - capture_spacing);
    jitter_ns_ = jitter_ns_ ? *jitter_ns_ + (d - *jitter_ns_) / 16.0 : d;
  }
  if (newest) {
    has_previous_ = true;
    previous_stamp_ = stamp_ms;
    previous_arrival_ = received_ns;
  }
  if (m.mapped) {
    const std::size_t i = latencies_++ % kLatencies;
    latency_at_[i] = received_ns;
    latency_ns_[i] = received_ns - m.capture_ns;
  }
  return m.capture_ns;
}

TimingSnapshot FrameTiming::snapshot(std::int64_t now_ns, std::int64_t wall_now_ns,
                                     std::int64_t window_ns,
                                     std::vector<std::int64_t>* latencies) const {
  TimingSnapshot s;
  if (const auto capture = clock_.capture_clock_at(now_ns)) {
    s.clock_offset_s = (*capture - static_cast<double>(wall_now_ns)) / 1e9;
  }
  s.clock_drift_ppm = clock_.drift_ppm();
  if (const auto u = clock_.uncertainty_ns()) s.clock_uncertainty_s = *u / 1e9;
  s.clock_steps = clock_.steps();
  if (jitter_ns_) s.jitter_s = *jitter_ns_ / 1e9;
  if (const auto period = order_.period_ms()) s.nominal_rate_hz = 1e3 / *period;
  s.missing_frames = order_.missing();
  s.duplicates = order_.duplicates();
  s.reordered = order_.reordered();
  latencies->clear();
  const std::size_t n = std::min(latencies_, kLatencies);
  for (std::size_t i = 0; i < n; ++i) {
    if (now_ns - latency_at_[i] <= window_ns) latencies->push_back(latency_ns_[i]);
  }
  return s;
}

void FrameTiming::set_percentiles(std::vector<std::int64_t>* latencies, TimingSnapshot* s) {
  if (latencies->empty()) return;
  const auto at = [latencies](double q) {
    auto& v = *latencies;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1e9;
  };
  s->latency_p50_s = at(0.50);
  s->latency_p99_s = at(0.99);
}

}  // namespace kavlith::stream
