/*
 * Reads the monotonic and the wall clock as signed 64-bit nanoseconds. On Windows a process-wide
 * flag picks the monotonic source at each call. The two sources are separate counters, so times
 * taken before and after the switch must not be compared.
 */
#include "monotonic_clock.hpp"

#include <atomic>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace kavlith::stream {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

#ifdef _WIN32
std::atomic<bool> tick_count{false};

std::int64_t performance_counter_ns() noexcept {
  // Fixed while the system runs, so one query serves every call.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  // Whole seconds and the remainder apart, as CPython does: ticks * 1e9 would overflow after
  // about 15 minutes of uptime at a 10 MHz counter.
  const std::int64_t t = ticks.QuadPart;
  // At 10 MHz, t = 25,000,003 gives 2 s plus 5,000,003 * 1e9 / 1e7 = 500,000,300 ns.
  return t / frequency * kNsPerSecond + t % frequency * kNsPerSecond / frequency;
}
#endif

}  // namespace

std::int64_t monotonic_ns() noexcept {
#ifdef _WIN32
  // Relaxed suffices: the flag publishes no other data.
  if (tick_count.load(std::memory_order_relaxed)) {
    return static_cast<std::int64_t>(GetTickCount64()) * 1'000'000;
  }
  return performance_counter_ns();
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
#endif
}

std::int64_t wall_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void use_tick_count_clock() noexcept {
#ifdef _WIN32
  tick_count.store(true, std::memory_order_relaxed);
#endif
}

}  // namespace kavlith::stream
