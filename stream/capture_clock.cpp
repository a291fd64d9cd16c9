#include "capture_clock.hpp"

#include <algorithm>
#include <cmath>

namespace kavlith::stream {
namespace {

constexpr double kNsPerMs = 1e6;

// Floor division, so that segments of negative clock readings are a second long too.
std::int64_t segment_of(std::int64_t ns) noexcept {
  const std::int64_t q = ns / CaptureClock::kSegmentNs;
  return (ns % CaptureClock::kSegmentNs < 0) ? q - 1 : q;
}

}  // namespace

void CaptureClock::start_from(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept {
  has_ref_ = true;
  stamp_ref_ = stamp_ms;
  arrival_ref_ = received_ns;
  n_minima_ = 0;
  next_minimum_ = 0;
  segment_ = segment_of(received_ns);
  current_ = Point{0.0, 0.0};
  a_ = 0.0;  // the line through this frame; the slope (the drift) is kept across a step
  scatter_ns_.reset();
  doubt_frames_ = 0;
}

CaptureClock::Point CaptureClock::point_of(std::uint64_t stamp_ms,
                                           std::int64_t received_ns) const noexcept {
  // The stamps' difference wraps like any two unsigned values: far apart, never undefined.
  const double x = static_cast<double>(static_cast<std::int64_t>(stamp_ms - stamp_ref_)) * kNsPerMs;
  return {x, static_cast<double>(received_ns - arrival_ref_) - x};
}

void CaptureClock::restart(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept {
  if (!has_ref_) return;
  // The stamps jumped: a pause when the arrivals jumped alike, a step when they did not.
  if (std::abs(deviation(point_of(stamp_ms, received_ns))) > static_cast<double>(kStepNs)) {
    ++steps_;
    start_from(stamp_ms, received_ns);
  }
}

bool CaptureClock::step_confirmed(double dev, std::int64_t received_ns) noexcept {
  const int sign = dev > 0 ? 1 : -1;
  if (doubt_frames_ == 0 || sign != doubt_sign_) {
    doubt_frames_ = 1;
    doubt_sign_ = sign;
    doubt_since_ns_ = received_ns;
    return false;
  }
  ++doubt_frames_;
  // A stall delivers its backlog late for a moment, then on time again; a step stays.
  return doubt_frames_ >= 3 && received_ns - doubt_since_ns_ >= kStepConfirmNs;
}

CaptureClock::Mapped CaptureClock::add(std::uint64_t stamp_ms, std::int64_t received_ns,
                                       bool fit) noexcept {
  if (!has_ref_) {
    if (!fit) return {received_ns, false, false};
    start_from(stamp_ms, received_ns);
    return {received_ns, true, false};
  }
  const Point p = point_of(stamp_ms, received_ns);
  double dev = deviation(p);
  bool closed = false;
  if (!(std::abs(dev) <= static_cast<double>(kStepNs))) {
    if (fit && step_confirmed(dev, received_ns)) {
      ++steps_;
      start_from(stamp_ms, received_ns);
      return {received_ns, true, false};
    }
    return {received_ns, false, false};  // in doubt: no mapping to trust for this frame
  }
  if (fit) {
    doubt_frames_ = 0;
    const std::int64_t segment = segment_of(received_ns);
    if (segment > segment_) {  // (an arrival stamped earlier than the one before stays)
      close_segment();
      segment_ = segment;
      current_ = p;
      refit();
      closed = true;
      dev = deviation(p);
    } else if (p.y < current_.y) {
      current_ = p;
    }
    if (dev < 0.0) a_ += dev;  // a frame below the line: no delay is negative, so the line moves
  }
  const double capture = static_cast<double>(arrival_ref_) + p.x + a_ + b_ * p.x;
  return {std::llround(capture), true, closed};
}

void CaptureClock::close_segment() noexcept {
  minima_[next_minimum_] = current_;
  next_minimum_ = (next_minimum_ + 1) % kSegments;
  n_minima_ = std::min(n_minima_ + 1, kSegments);
}

void CaptureClock::refit() noexcept {
  const int n = n_minima_;
  // The minima from the oldest on: stamps only grow within a window, so x is in order.
  std::array<Point, kSegments> pts;
  for (int i = 0; i < n; ++i) pts[i] = minima_[(next_minimum_ - n + i + kSegments) % kSegments];
  if (n >= 2 && pts[n - 1].x - pts[0].x >= kMinDriftSpanNs) {
    // The lower convex hull of the minima, and of it the edge above their mean x: the line
    // below every minimum with the least total distance to them. Delays only ever lift a point,
    // and whole-millisecond stamps lift it by up to a millisecond, so the line that touches
    // the lowest points is the clock; a least-squares line would follow the lifts.
    std::array<Point, kSegments> hull;
    int h = 0;
    double mean_x = 0.0;
    for (int i = 0; i < n; ++i) {
      const Point& q = pts[i];
      mean_x += q.x / n;
      while (h >= 2 && (hull[h - 1].x - hull[h - 2].x) * (q.y - hull[h - 2].y) -
                               (hull[h - 1].y - hull[h - 2].y) * (q.x - hull[h - 2].x) <=
                           0.0) {
        --h;
      }
      hull[h++] = q;
    }
    int e = 0;
    while (e + 2 < h && hull[e + 1].x < mean_x) ++e;
    const double slope = (hull[e + 1].y - hull[e].y) / (hull[e + 1].x - hull[e].x);
    if (std::abs(slope) <= kMaxDrift) {
      b_ = slope;
      has_drift_ = true;
      if (n >= 3) {
        const double a = hull[e].y - slope * hull[e].x;
        double ss = 0.0;
        for (int i = 0; i < n; ++i) {
          const double r = pts[i].y - (a + slope * pts[i].x);
          ss += r * r;
        }
        scatter_ns_ = std::sqrt(ss / n);
      }
    }
  }
  // The line with that slope through the least-delayed frame of the window.
  a_ = current_.y - b_ * current_.x;
  for (int i = 0; i < n; ++i) a_ = std::min(a_, pts[i].y - b_ * pts[i].x);
}

std::optional<double> CaptureClock::drift_ppm() const noexcept {
  if (!has_drift_) return std::nullopt;
  // host = (1 + b) * capture, so the capture clock runs 1 / (1 + b) as fast as the host's.
  return (1.0 / (1.0 + b_) - 1.0) * 1e6;
}

std::optional<double> CaptureClock::uncertainty_ns() const noexcept { return scatter_ns_; }

std::optional<double> CaptureClock::capture_clock_at(std::int64_t host_ns) const noexcept {
  if (!has_ref_) return std::nullopt;
  const double x = (static_cast<double>(host_ns - arrival_ref_) - a_) / (1.0 + b_);
  return static_cast<double>(stamp_ref_) * kNsPerMs + x;
}

}  // namespace kavlith::stream
