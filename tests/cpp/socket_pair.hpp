/*
 * Builds two connected stream sockets in the constructor and closes them in the destructor. A test
 * hands write_end() to the code that writes, then watches the other end through readable() and
 * drain(). readable() only polls and consumes nothing, so a byte stays visible until drain() takes
 * it. The platform branches differ in how the pair is made but leave the same two handles behind.
 */
#pragma once
// A connected pair of stream sockets for the waker tests, on Linux and on Windows.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

#include "wake_socket.hpp"

namespace kavlith::test {

class SocketPair {
 public:
  using Handle = stream::WakeSocket::Handle;

  SocketPair() {
#ifdef _WIN32
    // Windows has no socketpair(): connect two TCP sockets over loopback, as Python does.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays zero, so bind picks a free one; getsockname then writes it into addr, which
    // connect uses.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::closesocket(listener);
      throw std::runtime_error("loopback listener");
    }
    SOCKET w = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The listen backlog completes this connection before accept is called, so one thread can make
    // both ends.
    if (::connect(w, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::closesocket(listener);
      throw std::runtime_error("loopback connect");
    }
    SOCKET r = ::accept(listener, nullptr, nullptr);
    ::closesocket(listener);
    read_ = static_cast<Handle>(r);
    write_ = static_cast<Handle>(w);
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    read_ = static_cast<Handle>(fds[0]);
    write_ = static_cast<Handle>(fds[1]);
#endif
  }

  ~SocketPair() {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(read_));
    ::closesocket(static_cast<SOCKET>(write_));
    WSACleanup();
#else
    ::close(static_cast<int>(read_));
    ::close(static_cast<int>(write_));
#endif
  }

  // A copy would close the same two sockets a second time.
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  Handle write_end() const { return write_; }

  /// True when the read end has a byte within timeout_ms.
  bool readable(int timeout_ms) const {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(read_), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms) == 1 && (p.revents & POLLRDNORM);
#else
    pollfd p{static_cast<int>(read_), POLLIN, 0};
    // poll also returns 1 for an error or a hang-up alone, so the event bit is tested too.
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
#endif
  }

  /// Reads every byte waiting at the read end.
  void drain() const {
    char buf[256];
    // Polling before each recv keeps a blocking socket from hanging once it is empty: 300 waiting
    // bytes take reads of 256 and 44. A closed peer can stay readable for ever with recv returning
    // 0, hence the return below.
    while (readable(0)) {
#ifdef _WIN32
      if (::recv(static_cast<SOCKET>(read_), buf, sizeof buf, 0) <= 0) return;
#else
      if (::recv(static_cast<int>(read_), buf, sizeof buf, 0) <= 0) return;
#endif
    }
  }

 private:
  Handle read_;
  Handle write_;
};

}  // namespace kavlith::test
