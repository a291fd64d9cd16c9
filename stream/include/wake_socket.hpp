#pragma once

#include <cstdint>

namespace kavlith::stream {

/**
 * @brief The write end of a connected socket pair whose read end an event loop waits on.
 *
 * A byte sent here makes the read end readable. asyncio waits for that with loop.sock_recv,
 * which both of its loops have: the selector loop (add_reader underneath) and Windows'
 * default proactor loop, which has no add_reader at all. It is also how asyncio itself wakes a
 * loop from another thread.
 *
 * The socket is borrowed: whoever owns it keeps it open until the ring has forgotten this
 * object (FrameRing::disarm).
 */
class WakeSocket {
 public:
  /// A SOCKET on Windows, a file descriptor elsewhere.
  using Handle = std::uintptr_t;

  /// Puts the socket into non-blocking mode, so that signal() never blocks.
  explicit WakeSocket(Handle write_end) noexcept;
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  Handle handle() const noexcept { return handle_; }
  /// Sends one byte; safe from any thread, never blocks.
  void signal() const noexcept;

 private:
  Handle handle_;
};

}  // namespace kavlith::stream
