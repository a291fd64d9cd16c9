#include "capture_clock.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kavlith::stream {
namespace {

constexpr double kNsPerMs = 1e6;

// Student's t at 97.5 % for 1..30 degrees of freedom: the two-sided 95 % interval of a slope
// fitted to at most 32 points.
constexpr double kT975[] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306,
                            2.262,  2.228, 2.201, 2.179, 2.160, 2.145, 2.131, 2.120,
                            2.110,  2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064,
                            2.060,  2.056, 2.052, 2.048, 2.045, 2.042};

double t975(int dof) noexcept {
  constexpr int n = static_cast<int>(std::size(kT975));
  return dof >= n ? kT975[n - 1] : kT975[std::max(dof, 1) - 1];
}

struct LineFit {
  double slope = 0.0;
  double intercept = 0.0;
  double sxx = 0.0;  ///< sum of squared x deviations from their mean
};

// Ordinary least squares over the points whose keep flag is set (at least two distinct x).
template <typename P>
LineFit least_squares(const P* pts, const bool* keep, int n) noexcept {
  double sx = 0.0, sy = 0.0;
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    sx += pts[i].x;
    sy += pts[i].y;
    ++m;
  }
  const double mx = sx / m, my = sy / m;
  double sxx = 0.0, sxy = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    sxx += (pts[i].x - mx) * (pts[i].x - mx);
    sxy += (pts[i].x - mx) * (pts[i].y - my);
  }
  LineFit f;
  f.slope = sxy / sxx;
  f.intercept = my - f.slope * mx;
  f.sxx = sxx;
  return f;
}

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
  scatter_ns_.reset();  // (and the reported drift, until the new window has its own)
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
  std::array<Point, kSegments> pts{};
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
  fit_drift(pts.data(), n);
  // The line with that slope through the least-delayed frame of the window.
  a_ = current_.y - b_ * current_.x;
  for (int i = 0; i < n; ++i) a_ = std::min(a_, pts[i].y - b_ * pts[i].x);
}

void CaptureClock::set_stamp_period_ms(double period_ms) noexcept {
  if (!(period_ms > 0.0 && period_ms < 1e6)) return;
  // A second's frames round by phases k * f (mod 1 ms), f the period's fraction of a
  // millisecond. Once they go round at least once the phases lie at most min(f, 1 - f) apart,
  // so the least-delayed frame rounds by no more than that; a period of whole milliseconds
  // (or nearly: f is known to about one frame's worth, 1 / frames) rounds every frame alike.
  const double frames = 1000.0 / period_ms;
  const double f = period_ms - std::floor(period_ms);
  const double step = std::min(f, 1.0 - f);
  const double known = 1.0 / std::max(frames, 1.0);
  rounding_ns_ = step >= 2.0 * known ? std::min(1.0, step + known) * kNsPerMs : kNsPerMs;
}

void CaptureClock::fit_drift(const Point* pts, int n) noexcept {
  if (n < kMinDriftPoints) return;
  std::array<bool, kSegments> keep;
  keep.fill(true);
  LineFit f = least_squares(pts, keep.data(), n);
  // Delays only lift a minimum, so an excursion is a point far above the line, never below.
  // Robust scale: the residuals' median absolute deviation, as a normal's standard deviation.
  std::array<double, kSegments> r;
  for (int i = 0; i < n; ++i) r[i] = pts[i].y - (f.intercept + f.slope * pts[i].x);
  std::array<double, kSegments> sorted = r;
  const auto median = [&sorted](int m) {
    std::nth_element(sorted.begin(), sorted.begin() + m / 2, sorted.begin() + m);
    return sorted[m / 2];
  };
  const double med = median(n);
  for (int i = 0; i < n; ++i) sorted[i] = std::abs(r[i] - med);
  const double limit = med + std::max(kOutlierNs, 6.0 * 1.4826 * median(n));
  int outliers = 0;
  for (int i = 0; i < n; ++i) {
    if (r[i] > limit) {
      keep[i] = false;
      ++outliers;
    }
  }
  // More than a quarter that far off is no excursion but a floor that moved: fit them all, and
  // let the interval widen with the residuals.
  if (outliers > n / 4) {
    keep.fill(true);
    outliers = 0;
  }
  const int m = n - outliers;
  if (m < kMinDriftPoints) return;
  if (outliers > 0) f = least_squares(pts, keep.data(), n);
  if (!(f.sxx > 0.0) || !(std::abs(f.slope) <= kMaxDrift)) return;
  // The residuals in time order: their variance, and their lag-one autocorrelation. A delay
  // floor that wanders (load that comes and goes, the stamps' rounding sliding through its
  // millisecond) makes neighbouring minima alike, which leaves fewer independent points than
  // there are minima: the variance of the slope grows by (1 + rho) / (1 - rho), the usual
  // allowance for errors that follow a first-order autoregression.
  double ss = 0.0, s4 = 0.0, lag1 = 0.0, previous = 0.0;
  bool has_previous = false;
  for (int i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const double e = pts[i].y - (f.intercept + f.slope * pts[i].x);
    ss += e * e;
    s4 += e * e * e * e;
    if (has_previous) lag1 += e * previous;
    previous = e;
    has_previous = true;
  }
  const double rho = ss > 0.0 ? std::clamp(lag1 / ss, 0.0, 0.8) : 0.0;
  const double variance = ss / (m - 2) / f.sxx * (1.0 + rho) / (1.0 - rho);
  // Minima of delays are skewed and their tail is long (an exponential's excess kurtosis is 6),
  // so the residuals' variance is less sure than a normal's: Student's t with the degrees of
  // freedom that the residuals' kurtosis leaves, var(s^2) / s^4 = 2 / (m - 2) + excess / m.
  const double excess = ss > 0.0 ? std::max(0.0, s4 * m / (ss * ss) - 3.0) : 0.0;
  const double dof = 2.0 / (2.0 / (m - 2) + excess / m);
  const double statistical = t975(static_cast<int>(dof)) * std::sqrt(variance);
  // Whole-millisecond stamps place each minimum up to rounding_ns_ too high, and that lift is
  // no random error: it slides with the drift through its range in teeth of rounding_ns_ /
  // |drift|, and inside a tooth the stamps read as a clock without drift. Only the teeth's
  // edges tell the drift, so the slope can be off by a bounded amount that no residual shows:
  // 1.5 q / span at worst (one edge mid-window; the weight of a step in a least-squares slope),
  // and q / span x tooth / span where several teeth average out. The smallest drift the
  // interval allows gives the longest tooth, so the bound holds for every drift inside it.
  // The two parts are independent errors, added in quadrature.
  double first_x = 0.0, last_x = 0.0;
  for (int i = 0; i < n; ++i) {
    if (keep[i]) last_x = pts[i].x;
    if (keep[n - 1 - i]) first_x = pts[n - 1 - i].x;
  }
  const double span = last_x - first_x;
  const double least_drift = std::max(0.0, std::abs(f.slope) - statistical);
  double rounding = 1.5 * rounding_ns_ / span;
  if (least_drift > 0.0) {
    rounding = std::min(rounding, rounding_ns_ * rounding_ns_ / (least_drift * span * span));
  }
  const double half_width = std::hypot(statistical, rounding);
  // host = (1 + b) * capture, so the capture clock runs 1 / (1 + b) as fast as the host's; the
  // interval maps through the same function's derivative, -1 / (1 + b)^2.
  DriftEstimate d;
  d.ppm = (1.0 / (1.0 + f.slope) - 1.0) * 1e6;
  d.half_width_ppm = half_width / ((1.0 + f.slope) * (1.0 + f.slope)) * 1e6;
  d.points = m;
  d.settled = d.half_width_ppm <= kSettledPpm;
  drift_ = d;
}

std::optional<double> CaptureClock::uncertainty_ns() const noexcept { return scatter_ns_; }

std::optional<double> CaptureClock::capture_clock_at(std::int64_t host_ns) const noexcept {
  if (!has_ref_) return std::nullopt;
  const double x = (static_cast<double>(host_ns - arrival_ref_) - a_) / (1.0 + b_);
  return static_cast<double>(stamp_ref_) * kNsPerMs + x;
}

}  // namespace kavlith::stream
