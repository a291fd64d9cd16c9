#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "frame_timing.hpp"

namespace {

using kavlith::stream::CaptureClock;
using kavlith::stream::FrameTiming;
using kavlith::stream::LatencyWindow;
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
  auto latencies = std::make_unique<LatencyWindow::Counts>();
  TimingSnapshot s = timing.snapshot(now_ns, now_ns + kWallMinusHost, latencies.get());
  FrameTiming::set_percentiles(*latencies, &s);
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
  // Whole-millisecond stamps: within a millisecond; the histogram's bins add 1/64.
  EXPECT_NEAR(*s.latency_p50_s, 0.0, 0.0011);
  EXPECT_NEAR(*s.latency_p99_s, 0.020, 0.0011 + 0.021 / 64);
  // Ten seconds at 100 Hz; the default window of 10 s, whose edge moves a tenth at a time,
  // holds the latest 9 to 10 s of them.
  EXPECT_GE(s.latency_samples, 900u);
  EXPECT_LE(s.latency_samples, 1000u);
}

TEST(Latency, PercentilesCoverTheWholeChosenWindowAtAnyRate) {
  // 1 kHz for 12 s: 2 s before the window, then 3 s 20 ms late, then 7 s on time. The window
  // of 10 s holds 10,000 frames; p99 sees the late 30 % of them, p50 the on-time majority.
  Link link;
  link.rate = 1000.0;
  link.delay = [](int k) { return (k >= 2000 && k < 5000 ? 21 : 1) * kMs; };
  FrameTiming timing(10 * kS);
  feed(timing, link, 0, 12'000);
  const TimingSnapshot s = snapshot(timing, link.arrival(11'999));
  ASSERT_TRUE(s.latency_p50_s && s.latency_p99_s);
  // The window's edge moves a tenth at a time: 9 to 10 s of frames.
  EXPECT_GE(s.latency_samples, 9'000u);
  EXPECT_LE(s.latency_samples, 10'001u);
  EXPECT_NEAR(*s.latency_p50_s, 0.0, 0.0011);
  EXPECT_NEAR(*s.latency_p99_s, 0.020, 0.0011 + 0.021 / 64);

  // Two seconds later, with no frame since, the late ones have left a window of 5 s.
  FrameTiming short_window(5 * kS);
  feed(short_window, link, 0, 12'000);
  const TimingSnapshot later = snapshot(short_window, link.arrival(11'999) + 2 * kS);
  EXPECT_GE(later.latency_samples, 2'000u);
  EXPECT_LE(later.latency_samples, 3'001u);
  ASSERT_TRUE(later.latency_p99_s.has_value());
  EXPECT_NEAR(*later.latency_p99_s, 0.0, 0.0011);
  // And none at all once the window has passed.
  EXPECT_EQ(snapshot(short_window, link.arrival(11'999) + 6 * kS).latency_samples, 0u);
}

TEST(Latency, EveryBinIsWithinOneSixtyFourthOfItsValues) {
  for (std::int64_t v = 0; v < (std::int64_t{1} << 37); v = v < 4096 ? v + 1 : v + v / 997) {
    const double middle = LatencyWindow::middle_of(LatencyWindow::bin_of(v));
    ASSERT_LE(std::abs(middle - static_cast<double>(v)), static_cast<double>(v) / 64.0 + 1e-9)
        << v;
  }
  EXPECT_EQ(LatencyWindow::bin_of(-5), 0);
  EXPECT_EQ(LatencyWindow::bin_of(std::int64_t{1} << 50), LatencyWindow::kBins - 1);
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
  ASSERT_TRUE(s.clock_drift_ppm.has_value());
  EXPECT_NEAR(*s.clock_drift_ppm, 100.0, *s.clock_drift_uncertainty_ppm) << *s.clock_drift_uncertainty_ppm;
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
  for (const auto& v : {s.clock_offset_s, s.clock_drift_ppm, s.clock_drift_uncertainty_ppm,
                        s.clock_uncertainty_s, s.latency_p50_s, s.latency_p99_s, s.jitter_s,
                        s.nominal_rate_hz}) {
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


struct IntervalCase {
  const char* name;
  double rate;
  double drift_ppm;
};

class DriftInterval : public ::testing::TestWithParam<IntervalCase> {};

// The stated 95 % interval holds the true drift in at least 95 % of the readings (one a second,
// from the first on, over 200 seeded half-minute links with the delays of a loaded machine),
// there is no drift before five seconds, and at +-200 ppm and 60 Hz the interval is +-20 ppm or
// narrower after 30 s in every run.
TEST_P(DriftInterval, HoldsTheTruthInNineteenReadingsOfTwenty) {
  const IntervalCase c = GetParam();
  int readings = 0, covered = 0;
  double widest_at_30 = 0.0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    Link link;
    link.rate = c.rate;
    link.drift_ppm = c.drift_ppm;
    link.offset_ms = (seed % 17) * 0.37;  // the stamps' rounding at every phase
    link.delay = noisy_delays(seed);
    FrameTiming timing;
    for (int second = 1; second <= 30; ++second) {
      const int from = static_cast<int>((second - 1) * c.rate);
      const int to = static_cast<int>(second * c.rate);
      feed(timing, link, from, to);
      const TimingSnapshot s = snapshot(timing, link.arrival(to - 1));
      if (second < CaptureClock::kMinDriftPoints) {
        ASSERT_FALSE(s.clock_drift_ppm || s.clock_drift_uncertainty_ppm) << "second " << second;
        ASSERT_FALSE(s.clock_drift_settled);
        continue;
      }
      if (!s.clock_drift_ppm) continue;
      ASSERT_TRUE(s.clock_drift_uncertainty_ppm.has_value());
      ++readings;
      if (std::abs(*s.clock_drift_ppm - c.drift_ppm) <= *s.clock_drift_uncertainty_ppm) ++covered;
      if (second == 30) {
        widest_at_30 = std::max(widest_at_30, *s.clock_drift_uncertainty_ppm);
        EXPECT_EQ(s.clock_drift_settled,
                  *s.clock_drift_uncertainty_ppm <= CaptureClock::kSettledPpm);
      }
    }
  }
  EXPECT_GE(readings, 200 * 24);  // a reading from at most seven seconds on
  EXPECT_GE(static_cast<double>(covered) / readings, 0.95) << covered << " of " << readings;
  if (c.rate == 60.0 && c.drift_ppm != 0.0) {
    EXPECT_LE(widest_at_30, 20.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, DriftInterval,
                         ::testing::Values(IntervalCase{"no_drift_60hz", 60.0, 0.0},
                                           IntervalCase{"fast_200_60hz", 60.0, 200.0},
                                           IntervalCase{"slow_200_60hz", 60.0, -200.0},
                                           IntervalCase{"no_drift_100hz", 100.0, 0.0},
                                           // Whole-millisecond stamps at a whole-millisecond
                                           // period: the rounding slides in 20 s teeth.
                                           IntervalCase{"fast_50_100hz", 100.0, 50.0},
                                           IntervalCase{"slow_30_100hz", 100.0, -30.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriftInterval, LeavesOutSecondsOfDelayedFramesAndStillHoldsTheTruth) {
  // Three separate seconds in which every frame is 30 ms late (a busy machine): their minima
  // lie far above the others, and a fit through them would tilt by hundreds of ppm.
  Link link;
  link.rate = 60.0;
  link.drift_ppm = 150.0;
  const auto noise = noisy_delays(11);
  link.delay = [noise](int k) {
    const int second = k / 60;
    return noise(k) + ((second == 6 || second == 20 || second == 27) ? 30 * kMs : 0);
  };
  FrameTiming timing;
  feed(timing, link, 0, 30 * 60);
  const TimingSnapshot s = snapshot(timing, link.arrival(30 * 60 - 1));
  ASSERT_TRUE(s.clock_drift_ppm && s.clock_drift_uncertainty_ppm);
  EXPECT_NEAR(*s.clock_drift_ppm, 150.0, *s.clock_drift_uncertainty_ppm);
  EXPECT_LE(*s.clock_drift_uncertainty_ppm, 20.0);
  EXPECT_TRUE(s.clock_drift_settled);
}

}  // namespace
