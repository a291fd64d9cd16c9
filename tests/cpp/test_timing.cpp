#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "frame_timing.hpp"

namespace {

using kavlith::stream::CaptureClock;
using kavlith::stream::FrameTiming;
using kavlith::stream::TimingSnapshot;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;
// The host's wall clock minus its monotonic clock, and where the monotonic clock starts.
constexpr std::int64_t kWallMinusHost = 1'700'000'000'000 * kMs;
constexpr std::int64_t kHost0 = 5'000 * kS;

/// A capture application and its link, simulated: frame k is captured at host time
/// kHost0 + k / rate, stamped by a capture clock that is offset_ms ahead of the host's wall
/// clock and runs drift_ppm fast, in whole milliseconds, and arrives delay(k) later.
struct Link {
  double rate = 100.0;
  double drift_ppm = 0.0;
  double offset_ms = 0.0;
  std::function<std::int64_t(int)> delay = [](int) { return 300'000; };  // 0.3 ms

  std::int64_t capture_ns(int k) const {
    return kHost0 + static_cast<std::int64_t>(std::llround(k * 1e9 / rate));
  }
  /// The capture clock's reading, in nanoseconds since the epoch, at host time host_ns.
  double capture_clock_ns(std::int64_t host_ns) const {
    return static_cast<double>(kHost0 + kWallMinusHost) + offset_ms * 1e6 +
           static_cast<double>(host_ns - kHost0) * (1.0 + drift_ppm * 1e-6);
  }
  std::uint64_t stamp(int k) const {
    return static_cast<std::uint64_t>(std::floor(capture_clock_ns(capture_ns(k)) / 1e6));
  }
  std::int64_t arrival(int k) const { return capture_ns(k) + delay(k); }
};

/// The frames [from, to) of link through timing; returns each frame's mapped capture time.
std::vector<std::int64_t> feed(FrameTiming& timing, const Link& link, int from, int to) {
  std::vector<std::int64_t> out;
  for (int k = from; k < to; ++k) out.push_back(timing.add(link.stamp(k), link.arrival(k)));
  return out;
}

TimingSnapshot snapshot(const FrameTiming& timing, std::int64_t now_ns) {
  std::vector<std::int64_t> latencies;
  TimingSnapshot s = timing.snapshot(now_ns, now_ns + kWallMinusHost, kS, &latencies);
  FrameTiming::set_percentiles(&latencies, &s);
  return s;
}

/// Delays of a loaded machine: at least 0.2 ms, mostly under a few ms, now and then 20 ms.
std::function<std::int64_t(int)> noisy_delays(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](int) {
    std::exponential_distribution<double> tail(1.0 / 1.5);  // mean 1.5 ms
    std::uniform_int_distribution<int> rare(0, 99);
    const double ms = 0.2 + tail(*rng) + (rare(*rng) == 0 ? 20.0 : 0.0);
    return static_cast<std::int64_t>(ms * 1e6);
  };
}

struct DriftCase {
  double rate;
  double drift_ppm;
  double offset_ms;
};

class DriftAndOffset : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftAndOffset, AreEstimatedFromHalfAMinuteOfNoisyArrivals) {
  const DriftCase c = GetParam();
  Link link;
  link.rate = c.rate;
  link.drift_ppm = c.drift_ppm;
  link.offset_ms = c.offset_ms;
  link.delay = noisy_delays(7);
  FrameTiming timing;
  const int n = static_cast<int>(30 * c.rate);
  const std::vector<std::int64_t> mapped = feed(timing, link, 0, n);
  const std::int64_t now = link.arrival(n - 1);
  const TimingSnapshot s = snapshot(timing, now);

  ASSERT_TRUE(s.clock_drift_ppm.has_value());
  EXPECT_NEAR(*s.clock_drift_ppm, c.drift_ppm, 20.0);
  // The capture clock minus the wall clock now: the offset plus what the drift has added. The
  // fastest frames (0.2 ms late) are taken as on time, so the estimate is that much behind.
  const double expected_s =
      (link.capture_clock_ns(now) - static_cast<double>(now + kWallMinusHost)) / 1e9;
  ASSERT_TRUE(s.clock_offset_s.has_value());
  EXPECT_NEAR(*s.clock_offset_s, expected_s, 0.002);
  ASSERT_TRUE(s.clock_uncertainty_s.has_value());
  EXPECT_LT(*s.clock_uncertainty_s, 0.002);
  EXPECT_EQ(s.clock_steps, 0u);
  ASSERT_TRUE(s.nominal_rate_hz.has_value());
  // The stamps of a fast capture clock lie further apart: fewer frames per capture second.
  EXPECT_NEAR(*s.nominal_rate_hz, c.rate / (1 + c.drift_ppm * 1e-6), c.rate * 0.002);
  EXPECT_EQ(s.missing_frames, 0u);
  EXPECT_EQ(s.duplicates, 0u);
  EXPECT_EQ(s.reordered, 0u);
  // Every frame after the first few seconds maps to its true capture time within 2 ms.
  for (int k = static_cast<int>(5 * c.rate); k < n; ++k) {
    ASSERT_NEAR(static_cast<double>(mapped[k]), static_cast<double>(link.capture_ns(k)), 2e6)
        << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftAndOffset,
                         ::testing::Values(DriftCase{60.0, 200.0, 250.0},
                                           DriftCase{100.0, -150.0, -40.0},
                                           DriftCase{500.0, 200.0, 0.0},
                                           DriftCase{120.0, 0.0, 3'600'000.0}));

TEST(Latency, PercentilesAreTheDelaysBeyondTheFastestFrames) {
  Link link;
  // 5 ms for most frames, 25 ms for every tenth: the client sees 0 and 20 ms beyond the least.
  link.delay = [](int k) { return (k % 10 == 9 ? 25 : 5) * kMs; };
  FrameTiming timing;
  feed(timing, link, 0, 1000);
  const TimingSnapshot s = snapshot(timing, link.arrival(999));
  ASSERT_TRUE(s.latency_p50_s && s.latency_p99_s);
  EXPECT_NEAR(*s.latency_p50_s, 0.0, 0.0011);  // whole-millisecond stamps: within a millisecond
  EXPECT_NEAR(*s.latency_p99_s, 0.020, 0.0011);
}

struct JitterCase {
  const char* name;
  double rate;
  std::function<std::int64_t(int)> delay;
  double expected_s;
};

class Jitter : public ::testing::TestWithParam<JitterCase> {};

TEST_P(Jitter, IsTheMeanDeviationOfArrivalSpacings) {
  Link link;
  link.rate = GetParam().rate;
  link.delay = GetParam().delay;
  FrameTiming timing;
  feed(timing, link, 0, 600);
  const TimingSnapshot s = snapshot(timing, link.arrival(599));
  ASSERT_TRUE(s.jitter_s.has_value());
  EXPECT_NEAR(*s.jitter_s, GetParam().expected_s, 0.0003);
}

INSTANTIATE_TEST_SUITE_P(Delays, Jitter,
                         ::testing::Values(
                             // 60 Hz stamps are 16 or 17 ms apart: the rounding is not jitter.
                             JitterCase{"steady_60hz", 60.0, [](int) { return 2 * kMs; }, 0.0},
                             JitterCase{"alternating_4ms", 100.0,
                                        [](int k) { return (k % 2) * 4 * kMs; }, 0.004}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Sends link's frames k = 0..n-1 in the order of order(k), a list of frame numbers per k.
struct Misorder {
  const char* name;
  std::function<std::vector<int>(int)> sent;  ///< what is sent at slot k
  std::uint64_t missing, duplicates, reordered;
};

class Sequence : public ::testing::TestWithParam<Misorder> {};

TEST_P(Sequence, CountsMissingDuplicateAndReorderedFramesExactly) {
  Link link;
  FrameTiming timing;
  for (int k = 0; k < 2000; ++k) {
    for (int f : GetParam().sent(k)) timing.add(link.stamp(f), link.arrival(k));
  }
  const TimingSnapshot s = snapshot(timing, link.arrival(1999));
  EXPECT_EQ(s.missing_frames, GetParam().missing);
  EXPECT_EQ(s.duplicates, GetParam().duplicates);
  EXPECT_EQ(s.reordered, GetParam().reordered);
  EXPECT_EQ(s.clock_steps, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaviour, Sequence,
    ::testing::Values(Misorder{"in_order", [](int k) { return std::vector<int>{k}; }, 0, 0, 0},
                      // Every hundredth frame lost: 1 %.
                      Misorder{"drop_every_100",
                               [](int k) {
                                 return k % 100 == 50 ? std::vector<int>{} : std::vector<int>{k};
                               },
                               20, 0, 0},
                      Misorder{"duplicate_every_50",
                               [](int k) {
                                 return k % 50 == 49 ? std::vector<int>{k, k} : std::vector<int>{k};
                               },
                               0, 40, 0},
                      // Frame k and k + 1 swapped every 200: ten swaps, nothing missing in the end.
                      Misorder{"swap_every_200",
                               [](int k) {
                                 if (k % 200 == 198) return std::vector<int>{k + 1};
                                 if (k % 200 == 199) return std::vector<int>{k - 1};
                                 return std::vector<int>{k};
                               },
                               0, 0, 10},
                      // Three frames late by five slots, and one of them sent again.
                      Misorder{"late_and_again",
                               [](int k) {
                                 if (k == 500 || k == 501 || k == 502) return std::vector<int>{};
                                 if (k == 507) return std::vector<int>{k, 500, 501, 502, 501};
                                 return std::vector<int>{k};
                               },
                               0, 1, 3},
                      Misorder{"gap_of_ten",
                               [](int k) {
                                 return k >= 1000 && k < 1010 ? std::vector<int>{}
                                                              : std::vector<int>{k};
                               },
                               10, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
  const char* name;
  double step_ms;
};

class Step : public ::testing::TestWithParam<StepCase> {};

TEST_P(Step, IsCountedOnceAndTheMappingReconvergesWithinSeconds) {
  const double step_ms = GetParam().step_ms;
  Link before;
  before.rate = 100.0;
  before.drift_ppm = 100.0;
  before.delay = noisy_delays(3);
  Link after = before;
  after.offset_ms = step_ms;
  FrameTiming timing;
  feed(timing, before, 0, 1000);  // 10 s
  const std::vector<std::int64_t> mapped = feed(timing, after, 1000, 3000);
  const TimingSnapshot s = snapshot(timing, after.arrival(2999));
  EXPECT_EQ(s.clock_steps, 1u);
  // Three seconds after the step every frame maps to its capture time again.
  for (int k = 1300; k < 3000; ++k) {
    ASSERT_NEAR(static_cast<double>(mapped[k - 1000]), static_cast<double>(after.capture_ns(k)),
                2e6)
        << "frame " << k;
  }
  ASSERT_TRUE(s.clock_offset_s.has_value());
  const std::int64_t now = after.arrival(2999);
  EXPECT_NEAR(*s.clock_offset_s,
              (after.capture_clock_ns(now) - static_cast<double>(now + kWallMinusHost)) / 1e9,
              0.002);
  ASSERT_TRUE(s.clock_drift_ppm.has_value());  // kept across the step
  EXPECT_NEAR(*s.clock_drift_ppm, 100.0, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Steps, Step,
                         ::testing::Values(StepCase{"hour_forward", 3'600'000.0},
                                           StepCase{"hour_back", -3'600'000.0},
                                           StepCase{"half_second_forward", 500.0},
                                           StepCase{"half_second_back", -500.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Step, AStallOrAPauseIsNone) {
  Link link;
  link.rate = 100.0;
  // Frames 1000..1199 held up and delivered in one burst at the end of a two-second stall.
  link.delay = [](int k) -> std::int64_t {
    if (k >= 1000 && k < 1200) return (1200 - k) * 10 * kMs;
    return kMs;
  };
  FrameTiming timing;
  feed(timing, link, 0, 2000);
  // Then the capture pauses for five seconds: stamps and arrivals move on together.
  Link resumed = link;
  resumed.offset_ms = 0.0;
  for (int k = 2000; k < 3000; ++k) {
    const std::int64_t later = 5 * kS;
    timing.add(static_cast<std::uint64_t>(
                   std::floor(resumed.capture_clock_ns(resumed.capture_ns(k) + later) / 1e6)),
               resumed.arrival(k) + later);
  }
  const TimingSnapshot s = snapshot(timing, link.arrival(2999) + 5 * kS);
  EXPECT_EQ(s.clock_steps, 0u);
  EXPECT_EQ(s.missing_frames, 0u);
  EXPECT_EQ(s.reordered, 0u);
  ASSERT_TRUE(s.clock_offset_s.has_value());
  EXPECT_NEAR(*s.clock_offset_s, 0.0, 0.002);
}

/// Every value of a snapshot is a number (or absent), and every mapped time is near its frame.
void expect_sane(const FrameTiming& timing, const std::vector<std::int64_t>& received,
                 const std::vector<std::int64_t>& mapped) {
  const TimingSnapshot s = snapshot(timing, received.back());
  for (const auto& v : {s.clock_offset_s, s.clock_drift_ppm, s.clock_uncertainty_s, s.latency_p50_s,
                        s.latency_p99_s, s.jitter_s, s.nominal_rate_hz}) {
    if (v) {
      EXPECT_TRUE(std::isfinite(*v));
    }
  }
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    // Never more than a step's doubt away from the arrival, whatever the stamps say.
    EXPECT_LE(std::llabs(mapped[i] - received[i]), 2 * CaptureClock::kStepNs) << "frame " << i;
  }
}

struct BadStamps {
  const char* name;
  std::function<std::uint64_t(int)> stamp;
  std::function<std::int64_t(int)> arrival;
  std::function<void(const TimingSnapshot&)> check;
};

class BadInput : public ::testing::TestWithParam<BadStamps> {};

TEST_P(BadInput, GivesNumbersCountsAndNoDriftItCannotKnow) {
  FrameTiming timing;
  std::vector<std::int64_t> received, mapped;
  for (int k = 0; k < 600; ++k) {
    received.push_back(GetParam().arrival(k));
    mapped.push_back(timing.add(GetParam().stamp(k), received.back()));
  }
  expect_sane(timing, received, mapped);
  GetParam().check(snapshot(timing, received.back()));
}

std::int64_t every_10ms(int k) { return kHost0 + k * 10 * kMs; }
constexpr std::uint64_t kNow = 1'700'000'000'000;

INSTANTIATE_TEST_SUITE_P(
    Stamps, BadInput,
    ::testing::Values(
        BadStamps{"all_zero", [](int) { return std::uint64_t{0}; }, every_10ms,
                  [](const TimingSnapshot& s) {
                    EXPECT_EQ(s.duplicates, 599u);
                    EXPECT_FALSE(s.clock_drift_ppm.has_value());
                    EXPECT_FALSE(s.nominal_rate_hz.has_value());
                  }},
        BadStamps{"stuck", [](int) { return kNow; }, every_10ms,
                  [](const TimingSnapshot& s) { EXPECT_EQ(s.duplicates, 599u); }},
        // An envelope timestamp of -5 reads as 2^64 - 5.
        BadStamps{"negative", [](int k) { return std::uint64_t(-5) + 10 * std::uint64_t(k); },
                  every_10ms,
                  [](const TimingSnapshot& s) {
                    EXPECT_EQ(s.missing_frames, 0u);
                    EXPECT_EQ(s.clock_steps, 0u);
                  }},
        BadStamps{"backwards", [](int k) { return kNow - 10 * std::uint64_t(k); }, every_10ms,
                  [](const TimingSnapshot& s) { EXPECT_GT(s.reordered, 0u); }},
        // Every frame an hour from the one before, back and forth: each is a step.
        BadStamps{"jumping_hours",
                  [](int k) { return kNow + (k % 2) * 3'600'000 + 10 * std::uint64_t(k); },
                  every_10ms,
                  [](const TimingSnapshot& s) {
                    EXPECT_EQ(s.clock_steps, 599u);
                    EXPECT_EQ(s.missing_frames, 0u);
                  }},
        // Ten seconds of stamps that arrive in one socket read.
        BadStamps{"one_read", [](int k) { return kNow + 16 * std::uint64_t(k); },
                  [](int) { return kHost0; },
                  [](const TimingSnapshot& s) {
                    EXPECT_FALSE(s.clock_drift_ppm.has_value());
                    EXPECT_EQ(s.clock_steps, 0u);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadInput, OneFrameMapsToItsArrivalAndKnowsNoDriftOrRate) {
  FrameTiming timing;
  EXPECT_EQ(timing.add(kNow, kHost0), kHost0);
  const TimingSnapshot s = snapshot(timing, kHost0);
  EXPECT_FALSE(s.clock_drift_ppm.has_value());
  EXPECT_FALSE(s.clock_uncertainty_s.has_value());
  EXPECT_FALSE(s.nominal_rate_hz.has_value());
  EXPECT_FALSE(s.jitter_s.has_value());
  ASSERT_TRUE(s.latency_p50_s.has_value());
  EXPECT_EQ(*s.latency_p50_s, 0.0);
}

TEST(BadInput, NothingYetIsNothingKnown) {
  const TimingSnapshot s = snapshot(FrameTiming{}, kHost0);
  EXPECT_FALSE(s.clock_offset_s || s.clock_drift_ppm || s.latency_p50_s || s.jitter_s);
  EXPECT_EQ(s.missing_frames + s.duplicates + s.reordered + s.clock_steps, 0u);
}

}  // namespace
