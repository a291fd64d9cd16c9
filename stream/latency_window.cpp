#include "latency_window.hpp"

#include <algorithm>
#include <cmath>

namespace kavlith::stream {

LatencyWindow::LatencyWindow(std::int64_t window_ns) noexcept
    : slice_ns_(std::max<std::int64_t>(1, window_ns / kSlices)) {
  slice_index_.fill(INT64_MIN);
}

// Floor division, so that a host clock below zero has slices of the same length.
std::int64_t LatencyWindow::slice_of(std::int64_t ns) const noexcept {
  const std::int64_t q = ns / slice_ns_;
  return (ns % slice_ns_ < 0) ? q - 1 : q;
}

int LatencyWindow::bin_of(std::int64_t latency_ns) noexcept {
  if (latency_ns < kSubBins) return latency_ns < 0 ? 0 : static_cast<int>(latency_ns);
  auto v = static_cast<std::uint64_t>(latency_ns);
  // The shift that brings v into [kSubBins, 2 kSubBins): kSubBins bins per power of two.
  int shift = 0;
#if defined(__GNUC__) || defined(__clang__)
  shift = 64 - __builtin_clzll(v) - 6;
#else
  for (std::uint64_t m = v; m >= 2 * kSubBins; m >>= 1) ++shift;
#endif
  const int bin = kSubBins * shift + static_cast<int>(v >> shift);
  return std::min(bin, kBins - 1);
}

double LatencyWindow::middle_of(int bin) noexcept {
  if (bin < kSubBins) return bin;
  const int shift = bin / kSubBins - 1;
  const double low = std::ldexp(static_cast<double>(bin - kSubBins * shift), shift);
  return low + std::ldexp(0.5, shift) - (shift == 0 ? 0.5 : 0.0);
}

void LatencyWindow::add(std::int64_t arrival_ns, std::int64_t latency_ns) noexcept {
  const std::int64_t slice = slice_of(arrival_ns);
  const auto slot = static_cast<std::size_t>(((slice % kSlices) + kSlices) % kSlices);
  Counts& counts = slices_[slot];
  if (slice_index_[slot] != slice) {
    for (int i = 0; i < kBins; ++i) total_[i] -= counts[i];
    counts.fill(0);
    slice_index_[slot] = slice;
  }
  const int bin = bin_of(latency_ns);
  ++counts[bin];
  ++total_[bin];
}

std::uint64_t LatencyWindow::counts_at(std::int64_t now_ns, Counts* out) const noexcept {
  *out = total_;
  const std::int64_t now = slice_of(now_ns);
  // Slices that ended before the window, still in the total because no frame has arrived
  // since to reuse their slot.
  for (int s = 0; s < kSlices; ++s) {
    if (slice_index_[s] == INT64_MIN || slice_index_[s] > now - kSlices) continue;
    for (int i = 0; i < kBins; ++i) (*out)[i] -= slices_[s][i];
  }
  std::uint64_t n = 0;
  for (const std::uint64_t c : *out) n += c;
  return n;
}

std::optional<double> LatencyWindow::quantile_s(const Counts& counts, std::uint64_t n,
                                                double q) noexcept {
  if (n == 0) return std::nullopt;
  // The same rank as the k-th of the n sorted values: q (n - 1), rounded.
  const auto k = static_cast<std::uint64_t>(q * static_cast<double>(n - 1) + 0.5);
  std::uint64_t below = 0;
  for (int i = 0; i < kBins; ++i) {
    below += counts[i];
    if (below > k) return middle_of(i) / 1e9;
  }
  return middle_of(kBins - 1) / 1e9;
}

}  // namespace kavlith::stream
