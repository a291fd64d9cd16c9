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

/// Compile-time configuration of the client endpoint. websocketpp has no run-time setters for
/// time-outs, so the bounds live here; everything not named below is the stock asio client's
/// (tests/cpp/test_config.cpp pins the stock values this client relies on).
struct ClientConfig : public websocketpp::config::asio_client {
  typedef ClientConfig type;
  typedef websocketpp::config::asio_client base;

  /// Handshake and masking keys from a seeded xorshift instead of the OS entropy source.
  typedef XorshiftRng rng_type;

  struct transport_config : public base::transport_config {
    /// 100 ms: the only connect bound shorter than open's 800 ms wait, so a refused or silent
    /// port is reported while open still waits (the stock value is 5 s).
    static const long timeout_connect = 100;
  };

  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

}  // namespace detail
}  // namespace kavlith
