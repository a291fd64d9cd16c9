#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

namespace kavlith::stream {

/// How a frame's capture timestamp relates to the frames that came before it.
enum class Arrival {
  kFirst,      ///< the first frame, or the first after a restart
  kNext,       ///< newer than every frame before it (possibly after a gap)
  kDuplicate,  ///< a capture slot that already arrived (or the same timestamp again)
  kLate,       ///< older than the newest frame, in a slot that had not arrived: out of order
  kRestart,    ///< more than kMaxGapMs away from the newest: a pause or a clock step
};

/**
 * @brief Sorts each frame by its capture timestamp (milliseconds) into next, duplicate, late or
 *        restart, and counts the frames missing in between, against the nominal frame period.
 *
 * The period is the mean of the spacings of consecutive stamps near their median, refreshed by
 * close_segment() (about once a second); until the first refresh it is the smallest spacing seen. A
 * gap of n periods counts n - 1 missing frames; a frame that then arrives late into one of those
 * slots counts as reordered and no longer as missing. Constant work per frame.
 *
 * Stamps more than kMaxGapMs apart (a paused capture, a clock step) start over without counting
 * anything missing; stamps closer than a millisecond (rates above 1 kHz) cannot be told apart
 * and count as duplicates.
 */
class FrameOrder {
 public:
  /// Gaps longer than this are a pause or a step, not lost frames.
  static constexpr std::int64_t kMaxGapMs = 1000;
  /// Slots behind the newest frame whose arrival is remembered.
  static constexpr int kHistory = 256;

  struct Result {
    Arrival arrival;
    std::int64_t slots;  ///< for kNext, periods since the previous newest frame (>= 1); else 0
  };

  Result add(std::uint64_t stamp_ms) noexcept;

  /// Refreshes the nominal period from the spacings seen since the previous call.
  void close_segment() noexcept;

  /// The nominal period in milliseconds; empty until the first refresh with enough frames.
  std::optional<double> period_ms() const noexcept;

  std::uint64_t missing() const noexcept { return missing_; }
  std::uint64_t duplicates() const noexcept { return duplicates_; }
  std::uint64_t reordered() const noexcept { return reordered_; }

 private:
  void restart(std::uint64_t stamp_ms) noexcept;
  double period_or_guess(std::int64_t delta_ms) const noexcept;

  bool started_ = false;
  std::uint64_t newest_ = 0;
  std::bitset<kHistory> seen_;    ///< bit i: the slot i periods before the newest arrived
  std::bitset<kHistory> missed_;  ///< bit i: that slot was passed over and counted missing

  double period_ms_ = 0.0;     ///< 0 until close_segment() has had enough spacings
  std::int64_t smallest_ = 0;  ///< the smallest spacing seen; 0 before the second frame
  std::array<std::int64_t, 128> spacings_{};
  int n_spacings_ = 0;

  std::uint64_t missing_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t reordered_ = 0;
};

}  // namespace kavlith::stream
