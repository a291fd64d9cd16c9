#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "frame_record.hpp"
#include "wake_socket.hpp"

namespace kavlith::stream {

/**
 * @brief The bounded frame queue between one writer (the I/O thread) and any number of
 *        readers: preallocated, oldest dropped and counted when full, readers woken through a
 *        condition variable (blocking reads) or an armed WakeSocket (event loops).
 *
 * Readers also wake on interrupt(), which moves the epoch on: the owner calls it when the
 * stream may have ended (close, lost connection), and readers re-check that state.
 */
class FrameRing {
 public:
  enum class WaitResult { kFrames, kInterrupted, kTimedOut };
  using Clock = std::chrono::steady_clock;

  /// capacity 0 keeps nothing: push then only counts nothing and wakes no one.
  explicit FrameRing(std::size_t capacity);

  std::size_t capacity() const noexcept { return slots_.size(); }

  /// Appends r; when full the oldest frame is overwritten and counted as dropped.
  void push(const FrameRecord& r);

  /// Moves up to max of the oldest frames into out, in order; returns how many.
  std::size_t pop(std::size_t max, const FrameColumns& out);
  /// Moves the oldest frame into out; false when empty.
  bool pop_one(FrameRecord* out);

  std::size_t size() const;
  std::uint64_t dropped() const;
  std::uint64_t epoch() const;

  /// Moves the epoch on and wakes every blocked reader and every armed waker.
  void interrupt();

  /**
   * @brief Blocks until min_count frames are queued, the epoch is no longer seen_epoch, or
   *        deadline passes.
   * @returns kFrames when at least min_count frames are queued (min_count is capped at the
   *          capacity, and 0 counts as 1); kInterrupted or kTimedOut otherwise, whatever fewer
   *          frames are queued then.
   */
  WaitResult wait_until(std::uint64_t seen_epoch, Clock::time_point deadline,
                        std::size_t min_count = 1);

  /// Arms w for the next push or interrupt. Returns false without arming when a frame is
  /// already queued or the epoch is no longer seen_epoch: the caller has no reason to wait.
  bool arm(const WakeSocket* w, std::uint64_t seen_epoch);
  /// Forgets w (armed or not); call before destroying it.
  void disarm(const WakeSocket* w);

 private:
  void signal_wakers_locked();

  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::vector<FrameRecord> slots_;
  std::size_t head_ = 0;  ///< index of the oldest frame
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t epoch_ = 0;
  /// What each blocked reader waits for; a push notifies once the queue holds the smallest.
  std::multiset<std::size_t> wanted_;
  bool wake_pending_ = false;  ///< blocked readers were notified and have not all woken yet
  std::vector<const WakeSocket*> armed_;
};

}  // namespace kavlith::stream
