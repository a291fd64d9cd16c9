#pragma once

#include <chrono>
#include <cstdint>

#include <websocketpp/config/asio_no_tls_client.hpp>

namespace kavlith {
namespace detail {

/// Masking keys and handshake keys only have to vary, not to be secret (RFC 6455 asks for
/// unpredictability against proxies, not cryptographic strength), so a xorshift generator
/// seeded from a clock and the object's address replaces the OS entropy source.
class XorshiftRng {
 public:
  XorshiftRng() {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    state_ = now ^ (reinterpret_cast<std::uintptr_t>(this) * 0x9E3779B97F4A7C15ull);
    if (state_ == 0) state_ = 0x2545F4914F6CDD1Dull;
  }
  std::uint32_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 32);
  }

 private:
  std::uint64_t state_;
};

/// Compile-time configuration of the client endpoint: websocketpp has no run-time setters for
/// time-outs, so every bound lives here.
struct ClientConfig : public websocketpp::config::asio_client {
  typedef ClientConfig type;
  typedef websocketpp::config::asio_client base;

  typedef base::concurrency_type concurrency_type;
  typedef base::request_type request_type;
  typedef base::response_type response_type;
  typedef base::message_type message_type;
  typedef base::con_msg_manager_type con_msg_manager_type;
  typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;
  typedef base::alog_type alog_type;
  typedef base::elog_type elog_type;
  typedef XorshiftRng rng_type;

  struct transport_config : public base::transport_config {
    typedef type::concurrency_type concurrency_type;
    typedef type::alog_type alog_type;
    typedef type::elog_type elog_type;
    typedef type::request_type request_type;
    typedef type::response_type response_type;
    typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;

    /// Per-connection strand: a connection's handlers and timers never run concurrently.
    static const bool enable_multithreading = true;
    /// Unused: the plain socket has no pre-connect step.
    static const long timeout_socket_pre_init = 5000;
    /// Unused: no proxy is ever configured.
    static const long timeout_proxy = 5000;
    /// Socket initialisation after connect (immediate for a plain socket).
    static const long timeout_socket_post_init = 5000;
    /// Resolving the loopback host name.
    static const long timeout_dns_resolve = 5000;
    /// TCP connect over all resolved addresses: the only bound shorter than open's 800 ms
    /// wait, so a refused or silent port is reported while open still waits.
    static const long timeout_connect = 100;
    /// Socket shutdown when a connection ends.
    static const long timeout_socket_shutdown = 5000;
  };

  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

  /// RFC 6455 for every outgoing connection.
  static const int client_version = 13;

  /// Every error channel but devel.
  static const websocketpp::log::level elog_level =
      websocketpp::log::elevel::all ^ websocketpp::log::elevel::devel;
  /// Every access channel but devel.
  static const websocketpp::log::level alog_level =
      websocketpp::log::alevel::all ^ websocketpp::log::alevel::devel;

  /// Each socket read asks for at most this many bytes.
  static const size_t connection_read_buffer_size = 16384;
  /// Answer protocol errors with a close frame instead of dropping the connection.
  static const bool drop_on_protocol_error = false;
  /// Keep status code and reason in close frames.
  static const bool silent_close = false;
  /// Largest received message; a larger one closes the connection with 1009.
  static const size_t max_message_size = 32000000;
  /// Largest HTTP body during the handshake.
  static const size_t max_http_body_size = 32000000;
  /// Extension headers are parsed; the disabled deflate variant negotiates nothing.
  static const bool enable_extensions = true;

  /// From sending the upgrade request until the response headers are complete.
  static const long timeout_open_handshake = 5000;
  /// From sending a close frame (our own or the acknowledgement of the peer's).
  static const long timeout_close_handshake = 5000;
  /// Never armed: the client sends no pings.
  static const long timeout_pong = 5000;
};

}  // namespace detail
}  // namespace kavlith
