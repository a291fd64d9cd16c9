#include "frame_ring.hpp"

#include <algorithm>
#include <cstring>

namespace kavlith::stream {

FrameRing::FrameRing(std::size_t capacity) : slots_(capacity) {}

void FrameRing::push(const FrameRecord& r) {
  if (slots_.empty()) return;
  bool notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == slots_.size()) {
      slots_[head_] = r;
      head_ = (head_ + 1) % slots_.size();
      ++dropped_;
    } else {
      slots_[(head_ + count_) % slots_.size()] = r;
      ++count_;
    }
    // One notification per blocking, and none before the least demanding reader has its
    // batch: readers take a moment to wake, and frames pushed meanwhile need no futex call of
    // their own.
    notify = !wanted_.empty() && count_ >= *wanted_.begin() && !wake_pending_;
    if (notify) wake_pending_ = true;
    if (!armed_.empty()) signal_wakers_locked();
  }
  if (notify) readable_.notify_all();
}

void FrameRing::signal_wakers_locked() {
  // Armed wakers are signalled once and then forgotten: one write per wait, not per frame.
  // Under the lock, so that a waker disarmed (and then destroyed) is never signalled late.
  for (const WakeSocket* w : armed_) w->signal();
  armed_.clear();
}

std::size_t FrameRing::pop(std::size_t max, const FrameColumns& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(max, count_);
  for (std::size_t i = 0; i < n; ++i) {
    const FrameRecord& r = slots_[(head_ + i) % slots_.size()];
    std::memcpy(out.translation + 3 * i, r.translation, sizeof r.translation);
    std::memcpy(out.quaternions + 96 * i, r.quaternions, sizeof r.quaternions);
    out.contact_index[i] = r.contact_index;
    out.timestamp[i] = r.timestamp;
    out.received_ns[i] = r.received_ns;
    out.sequence[i] = r.sequence;
    out.capture_ns[i] = r.capture_ns;
  }
  if (n) head_ = (head_ + n) % slots_.size();
  count_ -= n;
  return n;
}

bool FrameRing::pop_one(FrameRecord* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return false;
  *out = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return true;
}

std::size_t FrameRing::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::uint64_t FrameRing::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::uint64_t FrameRing::epoch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epoch_;
}

void FrameRing::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++epoch_;
    signal_wakers_locked();
  }
  readable_.notify_all();
}

FrameRing::WaitResult FrameRing::wait_until(std::uint64_t seen_epoch, Clock::time_point deadline,
                                            std::size_t min_count) {
  // A full ring drops its oldest frame rather than grow, so more than its capacity never comes.
  const std::size_t wanted = std::max<std::size_t>(1, std::min(min_count, slots_.size()));
  std::unique_lock<std::mutex> lock(mutex_);
  const auto entry = wanted_.insert(wanted);
  bool woken = true;
  while (count_ < wanted && epoch_ == seen_epoch) {
    // Cleared on every (re)entry: a reader woken for another's smaller batch goes back to
    // sleep, and the push that completes its own batch must notify again.
    wake_pending_ = false;
    if (readable_.wait_until(lock, deadline) == std::cv_status::timeout) {
      woken = count_ >= wanted || epoch_ != seen_epoch;
      break;
    }
  }
  wanted_.erase(entry);
  if (count_ >= wanted) return WaitResult::kFrames;
  if (woken) return WaitResult::kInterrupted;
  return WaitResult::kTimedOut;
}

bool FrameRing::arm(const WakeSocket* w, std::uint64_t seen_epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ > 0 || epoch_ != seen_epoch) return false;
  if (std::find(armed_.begin(), armed_.end(), w) == armed_.end()) armed_.push_back(w);
  return true;
}

void FrameRing::disarm(const WakeSocket* w) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_.erase(std::remove(armed_.begin(), armed_.end(), w), armed_.end());
}

}  // namespace kavlith::stream
