#pragma once

// Waits of one client's I/O thread for another's. A callback runs on its client's I/O thread;
// a call made from it that waits for an I/O thread (open, close and release join it) can never
// finish when the thread waited for is its own, or is itself waiting, directly or through
// others, for the caller's: two callbacks that close or release each other's client. Each such
// wait is registered for its duration, so the one that would close a circle sees the others
// and does not wait.

namespace kavlith {

class WebsocketClient;

/// Marks the calling thread as client's I/O thread (nullptr: as none) for the checks below.
void set_io_thread_client(const WebsocketClient* client) noexcept;

/// The client whose I/O thread this is, or nullptr on any other thread.
const WebsocketClient* io_thread_client() noexcept;

/**
 * @brief One wait of the calling thread for target's I/O thread, registered while it lasts.
 *
 * On a thread that is no client's I/O thread every wait is possible (such a thread is waited
 * for by none of ours). On client A's I/O thread, a wait for B is impossible when B is A, or
 * when B's I/O thread is in a registered wait that leads back to A; nothing is registered then
 * and the caller must not block.
 */
class IoThreadWait {
 public:
  explicit IoThreadWait(const WebsocketClient* target);
  ~IoThreadWait();
  IoThreadWait(const IoThreadWait&) = delete;
  IoThreadWait& operator=(const IoThreadWait&) = delete;

  /// False when waiting for target's I/O thread from here would never end.
  bool possible() const noexcept { return possible_; }

 private:
  const WebsocketClient* waiter_ = nullptr;  ///< registered as waiting for target_, or nullptr
  const WebsocketClient* target_ = nullptr;
  bool possible_ = true;
};

}  // namespace kavlith
