#pragma once

namespace kavlith::stream {

/**
 * @brief A non-blocking eventfd that an event loop watches for readability (for example
 *        asyncio's loop.add_reader): signal makes it readable, drain makes it quiet again.
 */
class WakeFd {
 public:
  /// @throws std::system_error when the descriptor cannot be created.
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const noexcept { return fd_; }
  /// Makes the descriptor readable; safe from any thread, never blocks.
  void signal() const noexcept;
  /// Consumes every pending signal.
  void drain() const noexcept;

 private:
  int fd_;
};

}  // namespace kavlith::stream
