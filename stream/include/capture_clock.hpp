#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kavlith::stream {

/**
 * @brief Maps capture timestamps (milliseconds on the capture application's clock) onto the
 *        host's monotonic clock, from each frame's stamp and its arrival time.
 *
 * Every arrival is the capture time plus a delivery delay that is never negative, so the
 * mapping is the lower envelope of the arrivals, not their mean: the host time is divided into
 * one-second segments, each keeps its least-delayed frame, and the line below all those minima
 * that lies closest to them (an edge of their lower convex hull) maps any stamp: its slope is
 * the drift, its height the offset. The fastest frame of the window is taken to have arrived with
 * no delay at all: a delay common to every frame cannot be told from an offset.
 *
 * A deviation from the line by more than kStepNs in one direction, for every frame over
 * kStepConfirmNs of host time, is a step of the capture clock: the window starts over from that
 * frame, keeping the drift, and the step is counted. Frames in doubt meanwhile map to their
 * arrival time. A pause needs nothing: stamps and arrivals move on together.
 *
 * Not thread-safe; constant work per frame but once a second, when a segment closes.
 */
class CaptureClock {
 public:
  static constexpr std::int64_t kSegmentNs = 1'000'000'000;
  static constexpr int kSegments = 32;  ///< segments in the window: about half a minute
  static constexpr std::int64_t kStepNs = 250'000'000;
  static constexpr std::int64_t kStepConfirmNs = 500'000'000;
  /// Below this span of stamps the slope is noise: no drift yet.
  static constexpr double kMinDriftSpanNs = 2e9;
  /// A slope beyond this is no clock's drift (frames that arrived in one burst): ignored.
  static constexpr double kMaxDrift = 5e-3;
  /// Minima the reported drift needs at least: three degrees of freedom for its interval.
  static constexpr int kMinDriftPoints = 5;
  /// The reported drift is settled once its 95 % interval is this narrow (half-width, ppm).
  static constexpr double kSettledPpm = 20.0;
  /// A minimum this far above the least-squares line (and more than six robust standard
  /// deviations) is an excursion of the delay, not the clock: the reported fit leaves it out.
  static constexpr double kOutlierNs = 1e6;

  /// The reported drift: the least-squares slope of the window's minima, in ppm, and the
  /// half-width of its 95 % interval.
  struct DriftEstimate {
    double ppm;
    double half_width_ppm;  ///< Student's t times the standard error, plus the rounding's bound
    int points;             ///< minima the fit rests on (outliers left out)
    bool settled;           ///< half_width_ppm <= kSettledPpm
  };

  struct Mapped {
    std::int64_t capture_ns;  ///< the capture time on the host clock (the arrival when unmapped)
    bool mapped;              ///< false while a step is in doubt
    bool segment_closed;      ///< this arrival closed a segment (the owner refreshes its own)
  };

  /**
   * @brief Maps one frame; with fit, the frame (newer than all before it) also refines the line.
   * @param stamp_ms    the frame's capture timestamp
   * @param received_ns its arrival on the host clock
   * @param fit         false for duplicates and late frames, which are mapped only
   */
  Mapped add(std::uint64_t stamp_ms, std::int64_t received_ns, bool fit) noexcept;

  /**
   * @brief The stamps' nominal spacing (FrameOrder::period_ms), from which the drift's interval
   *        learns how coarsely whole-millisecond stamps can place a second's least-delayed frame.
   */
  void set_stamp_period_ms(double period_ms) noexcept;

  /// Starts the mapping over from this frame (the stamps restarted): counted as a step when a
  /// mapping existed and the frame lies off it by more than kStepNs.
  void restart(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept;

  std::uint64_t steps() const noexcept { return steps_; }
  /// How much faster the capture clock runs than the host's, in parts per million, with its
  /// interval; empty until kMinDriftPoints minima (some five seconds), then kept across a step
  /// until the new window has as many.
  std::optional<DriftEstimate> drift() const noexcept { return drift_; }
  /// How far the segments' least-delayed frames lie above the line (root mean square), in
  /// nanoseconds: the delay's floor wanders by about this much, and whole-millisecond stamps
  /// add their rounding.
  std::optional<double> uncertainty_ns() const noexcept;
  /**
   * @brief The capture clock's reading, in nanoseconds of its epoch, at host time host_ns;
   *        empty without a mapping.
   */
  std::optional<double> capture_clock_at(std::int64_t host_ns) const noexcept;

 private:
  struct Point {
    double x;  ///< stamp - stamp_ref, in nanoseconds
    double y;  ///< (arrival - arrival_ref) - x: the delay plus the clocks' difference
  };

  Point point_of(std::uint64_t stamp_ms, std::int64_t received_ns) const noexcept;
  double deviation(const Point& p) const noexcept { return p.y - (a_ + b_ * p.x); }
  void start_from(std::uint64_t stamp_ms, std::int64_t received_ns) noexcept;
  void close_segment() noexcept;
  void refit() noexcept;
  void fit_drift(const Point* pts, int n) noexcept;
  bool step_confirmed(double dev, std::int64_t received_ns) noexcept;

  bool has_ref_ = false;
  std::uint64_t stamp_ref_ = 0;
  std::int64_t arrival_ref_ = 0;

  std::array<Point, kSegments> minima_{};  ///< closed segments' least-delayed frames, a ring
  int n_minima_ = 0;
  int next_minimum_ = 0;
  std::int64_t segment_ = 0;  ///< the current segment's number (arrival / kSegmentNs)
  Point current_{};           ///< its least-delayed frame so far

  double a_ = 0.0;  ///< the line's offset at x = 0, nanoseconds
  double b_ = 0.0;  ///< its slope: host nanoseconds per capture nanosecond, minus one
  std::optional<double> scatter_ns_;
  /// Up to how far the stamps' rounding lifts a second's least-delayed frame: a millisecond,
  /// less when the frame period's fraction of a millisecond spreads the frames' roundings.
  double rounding_ns_ = 1e6;
  std::optional<DriftEstimate> drift_;

  int doubt_frames_ = 0;  ///< consecutive frames off the line by more than kStepNs
  int doubt_sign_ = 0;
  std::int64_t doubt_since_ns_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace kavlith::stream
