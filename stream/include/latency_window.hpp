#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kavlith::stream {

/**
 * @brief The latencies of the frames that arrived within a window of any length, kept as
 *        histograms of fixed size, for percentiles whose memory does not grow with the window
 *        or the rate.
 *
 * The window is kSlices slices of a tenth of it; each slice counts its latencies in log-linear
 * bins (exact below 32 ns, then kSubBins bins per power of two), and a running total of the
 * slices gives the window's counts without summing them. A percentile is the middle of its
 * bin: within 1/64 (1.6 %) of the true value. The window's edge moves a slice at a time, so
 * it spans between nine and ten tenths of window_ns plus the elapsed part of the current
 * slice, like the rate's buckets. Memory: (kSlices + 1) x kBins counters, 93 KB.
 *
 * Not thread-safe; constant work per frame but when a slice starts (kBins subtractions).
 */
class LatencyWindow {
 public:
  static constexpr int kSlices = 10;
  static constexpr int kSubBins = 32;
  /// Latencies from 2^37 ns (137 s) up share the last bin.
  static constexpr int kBins = kSubBins * 33;

  using Counts = std::array<std::uint64_t, kBins>;

  explicit LatencyWindow(std::int64_t window_ns) noexcept;

  std::int64_t window_ns() const noexcept { return slice_ns_ * kSlices; }

  /// Counts one latency (negative ones as zero) of a frame that arrived at arrival_ns.
  void add(std::int64_t arrival_ns, std::int64_t latency_ns) noexcept;

  /// Copies the counts of the frames that arrived within the window ending at now_ns into out;
  /// returns how many there are.
  std::uint64_t counts_at(std::int64_t now_ns, Counts* out) const noexcept;

  /// The q-quantile (0..1) of counts holding n latencies, in seconds; empty for none.
  static std::optional<double> quantile_s(const Counts& counts, std::uint64_t n, double q) noexcept;

  static int bin_of(std::int64_t latency_ns) noexcept;
  /// The middle of a bin, in nanoseconds (its value for the bins below kSubBins).
  static double middle_of(int bin) noexcept;

 private:
  std::int64_t slice_of(std::int64_t ns) const noexcept;

  std::int64_t slice_ns_;
  std::array<std::int64_t, kSlices> slice_index_{};  ///< which slice each slot counts
  std::array<Counts, kSlices> slices_{};
  Counts total_{};  ///< the sum of slices_
};

}  // namespace kavlith::stream
