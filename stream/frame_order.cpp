#include "frame_order.hpp"

#include <algorithm>
#include <cmath>

namespace kavlith::stream {
namespace {

// Periods in a spacing, to the nearest whole, ties and near-ties going down: whole-millisecond
// stamps of a 500 Hz stream are 2 or 3 ms apart, and 3 ms is one period, not two.
std::int64_t whole_periods(std::int64_t spacing_ms, double period_ms) noexcept {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(spacing_ms) / period_ms + 0.45));
}

}  // namespace

void FrameOrder::restart(std::uint64_t stamp_ms) noexcept {
  started_ = true;
  newest_ = stamp_ms;
  seen_.reset();
  missed_.reset();
  seen_.set(0);
}

double FrameOrder::period_or_guess(std::int64_t delta_ms) const noexcept {
  if (period_ms_ > 0.0) return period_ms_;
  if (smallest_ > 0) return static_cast<double>(smallest_);
  // The second frame: its spacing is the only guess there is.
  return static_cast<double>(std::max<std::int64_t>(1, delta_ms < 0 ? -delta_ms : delta_ms));
}

FrameOrder::Result FrameOrder::add(std::uint64_t stamp_ms) noexcept {
  if (!started_) {
    restart(stamp_ms);
    return {Arrival::kFirst, 0};
  }
  // Wraps for any two stamps: a "negative" stamp (a huge unsigned value) is just far away.
  const auto delta = static_cast<std::int64_t>(stamp_ms - newest_);
  if (delta > kMaxGapMs || delta < -kMaxGapMs) {
    restart(stamp_ms);
    return {Arrival::kRestart, 0};
  }
  if (delta == 0) {
    ++duplicates_;
    return {Arrival::kDuplicate, 0};
  }
  const double period = period_or_guess(delta);
  if (delta > 0) {
    const auto slots = std::max<std::int64_t>(1, whole_periods(delta, period));
    missing_ += static_cast<std::uint64_t>(slots - 1);
    if (slots >= kHistory) {
      seen_.reset();
      missed_.reset();
      missed_.set();  // every remembered slot lies in the gap
    } else {
      seen_ <<= static_cast<std::size_t>(slots);
      missed_ <<= static_cast<std::size_t>(slots);
      for (std::int64_t i = 1; i < slots; ++i) missed_.set(static_cast<std::size_t>(i));
    }
    seen_.set(0);
    missed_.reset(0);
    newest_ = stamp_ms;
    if (n_spacings_ < static_cast<int>(spacings_.size())) spacings_[n_spacings_++] = delta;
    if (smallest_ == 0 || delta < smallest_) smallest_ = delta;
    return {Arrival::kNext, slots};
  }
  const auto back = whole_periods(-delta, period);
  if (back == 0) {  // within the newest frame's slot
    ++duplicates_;
    return {Arrival::kDuplicate, 0};
  }
  if (back >= kHistory) {  // too old to tell apart: counted as out of order
    ++reordered_;
    return {Arrival::kLate, 0};
  }
  const auto slot = static_cast<std::size_t>(back);
  if (seen_.test(slot)) {
    ++duplicates_;
    return {Arrival::kDuplicate, 0};
  }
  seen_.set(slot);
  ++reordered_;
  if (missed_.test(slot)) {
    missed_.reset(slot);
    --missing_;
  }
  return {Arrival::kLate, 0};
}

void FrameOrder::close_segment() noexcept {
  // Three spacings at least: fewer give a median of noise.
  if (n_spacings_ >= 3) {
    const auto end = spacings_.begin() + n_spacings_;
    const auto mid = spacings_.begin() + n_spacings_ / 2;
    std::nth_element(spacings_.begin(), mid, end);
    const double median = static_cast<double>(*mid);
    // The mean of the one-slot spacings, not the median itself: whole-millisecond stamps of a
    // 60 Hz stream are 16 or 17 ms apart, and only their mean is the period.
    double sum = 0.0;
    int n = 0;
    for (auto it = spacings_.begin(); it != end; ++it) {
      const double s = static_cast<double>(*it);
      if (s > 0.5 * median && s < 1.5 * median) {
        sum += s;
        ++n;
      }
    }
    period_ms_ = sum / n;  // n >= 1: the median itself is in range
  }
  n_spacings_ = 0;
}

std::optional<double> FrameOrder::period_ms() const noexcept {
  if (period_ms_ > 0.0) return period_ms_;
  return std::nullopt;
}

}  // namespace kavlith::stream
