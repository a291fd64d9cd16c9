#pragma once

// The live native objects of one kind (the raw module's clients, Client's streams), for the two
// things every binding of a client needs: refusing a handle that names nothing live any more,
// and stopping every I/O thread at interpreter exit, before finalisation.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io_thread.hpp"

namespace kavlith::py {

/**
 * @brief Live objects by id, and the calls on each that gave up the interpreter lock.
 *
 * Ids come from a counter and are never reused, rather than addresses: a freed object's address
 * comes back with the next allocation, and a stale id would then name another object. The count
 * starts above 2^32 so that no id equals a small number passed by mistake (a port, a count).
 *
 * The objects by id are touched only with the interpreter lock held. The calls in progress are
 * counted under a mutex of their own, outside the objects: the thread that ends the last call
 * must not touch an object that a release waiting for it may free the moment it can. That mutex
 * is never held while waiting for the interpreter lock.
 */
template <typename T>
class LiveRegistry {
 public:
  using Id = std::uint64_t;

  /// Adds obj and returns its id; throws std::bad_alloc. Interpreter lock held.
  Id add(T* obj) {
    const Id id = last_id_ + 1;
    live_.emplace(id, obj);
    last_id_ = id;
    return id;
  }

  /// The live object with this id, or nullptr. Interpreter lock held.
  T* find(Id id) const {
    const auto found = live_.find(id);
    return found == live_.end() ? nullptr : found->second;
  }

  /// From here on find(id) fails; calls already begun go on (wait_for_calls waits for them).
  /// Interpreter lock held.
  void remove(Id id) { live_.erase(id); }
  /// Puts obj back under the id it had (a release that was refused). Interpreter lock held.
  void restore(Id id, T* obj) { live_.emplace(id, obj); }

  /**
   * @brief Runs fn() without the interpreter lock as a call in progress on id, which
   *        wait_for_calls(id) waits for.
   * @remark Call with the lock held, right after find(id) succeeded: a release that has not yet
   *         removed id then waits for this call, and one that has removed it made find fail.
   */
  template <typename Fn>
  void call_without_lock(Id id, Fn&& fn) {
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      ++calls_[id];
    }
    Py_BEGIN_ALLOW_THREADS
    fn();
    // Ended before the interpreter lock is taken back: a release waiting for this call must not
    // need the lock this thread is about to take; notified under the mutex for the same reason.
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      const auto found = calls_.find(id);
      if (--found->second == 0) {
        calls_.erase(found);
        calls_done_.notify_all();
      }
    }
    Py_END_ALLOW_THREADS
  }

  /// Waits until no call on id is in progress. Without the interpreter lock, which the calls
  /// need to return.
  void wait_for_calls(Id id) {
    std::unique_lock<std::mutex> lock(calls_mutex_);
    calls_done_.wait(lock, [&] { return calls_.count(id) == 0; });
  }

  /**
   * @brief For the atexit hook: stop(obj) for every live object, each as a call in progress
   *        (so a release on another thread meanwhile waits for it) and without the interpreter
   *        lock. Skips an object whose own I/O thread this is: it cannot stop itself.
   */
  template <typename Stop>
  void shutdown_all(Stop&& stop) {
    // A snapshot: the lock is given up for each stop, and another thread may release an object
    // meanwhile, which changes the map.
    std::vector<Id> ids;
    ids.reserve(live_.size());
    for (const auto& entry : live_) ids.push_back(entry.first);
    for (const Id id : ids) {
      T* obj = find(id);
      if (obj == nullptr || on_io_thread_of(obj)) continue;
      call_without_lock(id, [&] { stop(obj); });
    }
  }

 private:
  std::unordered_map<Id, T*> live_;
  Id last_id_ = Id{1} << 32;
  std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  std::unordered_map<Id, int> calls_;  ///< ids with calls in progress, and how many
};

}  // namespace kavlith::py
