#pragma once

// The live clients of the C API, by handle. Every API function looks its handle up here, so a
// handle that names no live client (NULL, released, released twice, never returned by
// kavlith_ws_sdk_new) is refused instead of being dereferenced.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "frame_stream.hpp"

namespace kavlith::sdk {

/// One live client and the API calls in progress on it.
struct Entry {
  std::unique_ptr<stream::FrameStream> stream;
  std::string host;  ///< where open connects; empty: localhost (every kavlith_ws_sdk_new client)
  /// Set once a release goes ahead: a read that starts after it does not wait, and one already
  /// waiting is woken by the ring's interrupt that follows.
  std::atomic<bool> releasing{false};
  int calls = 0;  ///< guarded by the registry's mutex
};

/**
 * @brief Handles are numbers from a counter, never reused, with a tag in their top bits that no
 *        address of this process has: a stale handle never names a later client (whose memory
 *        may sit where a released one's was), and a foreign pointer is never taken for one.
 */
class HandleRegistry {
 public:
  /// The process's registry; never destroyed, so handles stay checkable during exit.
  static HandleRegistry& instance();

  /// Takes ownership of the entry's client and returns its new handle.
  void* add(std::shared_ptr<Entry> entry);

  /// Finds a live handle's entry and counts a call in progress on it; nullptr when the handle
  /// names no live client. Every successful begin_call is paired with one end_call.
  std::shared_ptr<Entry> begin_call(const void* handle);
  void end_call(Entry& entry);

  /// Removes a live handle: every later lookup fails. Calls already in progress go on; the
  /// caller waits for them with wait_for_calls before destroying the client.
  std::shared_ptr<Entry> remove(const void* handle);
  void wait_for_calls(Entry& entry);
  /// Makes a removed handle live again (a release that had to be refused).
  void put_back(const void* handle, std::shared_ptr<Entry> entry);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;  ///< notified when an entry's calls reach 0
  std::unordered_map<std::uintptr_t, std::shared_ptr<Entry>> live_;
  std::uintptr_t last_ = 0;
};

/// A call in progress on a live handle, for the length of one API function.
class Call {
 public:
  explicit Call(const void* handle) : entry_(HandleRegistry::instance().begin_call(handle)) {}
  ~Call() {
    if (entry_) HandleRegistry::instance().end_call(*entry_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  explicit operator bool() const noexcept { return entry_ != nullptr; }
  Entry& entry() const noexcept { return *entry_; }
  stream::FrameStream& stream() const noexcept { return *entry_->stream; }
  WebsocketClient* client() const noexcept { return &entry_->stream->client(); }

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace kavlith::sdk
