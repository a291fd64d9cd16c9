#include "wake_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#endif

namespace kavlith::stream {

WakeSocket::WakeSocket(Handle write_end) noexcept : handle_(write_end) {
#ifdef _WIN32
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(handle_), FIONBIO, &on);
#else
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
#endif
}

void WakeSocket::signal() const noexcept {
  const char byte = 1;
  // A full buffer means the reader has bytes waiting, so it wakes anyway; a reader that
  // closed its end early only loses a wake-up it no longer waits for (MSG_NOSIGNAL: no SIGPIPE).
#ifdef _WIN32
  [[maybe_unused]] const int n = ::send(static_cast<SOCKET>(handle_), &byte, 1, 0);
#else
  [[maybe_unused]] const auto n =
      ::send(static_cast<int>(handle_), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
}

}  // namespace kavlith::stream
