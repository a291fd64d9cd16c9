#pragma once

#include <cstdint>

namespace kavlith::stream {

/**
 * @brief Nanoseconds on the clock of Python's time.monotonic_ns(), so that arrival times can be
 *        compared with what Python code reads.
 *
 * Linux: CLOCK_MONOTONIC. Windows: QueryPerformanceCounter, which CPython reads from 3.13 on,
 * or, after use_tick_count_clock(), GetTickCount64 (milliseconds), which CPython 3.8 to 3.12 read.
 */
std::int64_t monotonic_ns() noexcept;

/// Nanoseconds since the Unix epoch (wall-clock time).
std::int64_t wall_ns() noexcept;

/// Makes monotonic_ns() read GetTickCount64 on Windows; no effect elsewhere. Set once, before
/// any stream exists (the Python module does it when it loads).
void use_tick_count_clock() noexcept;

}  // namespace kavlith::stream
