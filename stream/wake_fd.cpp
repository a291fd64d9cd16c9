#include "wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kavlith::stream {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeFd::~WakeFd() { ::close(fd_); }

void WakeFd::signal() const noexcept {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then the descriptor is readable anyway.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

void WakeFd::drain() const noexcept {
  std::uint64_t value;
  [[maybe_unused]] const auto n = ::read(fd_, &value, sizeof value);
}

}  // namespace kavlith::stream
