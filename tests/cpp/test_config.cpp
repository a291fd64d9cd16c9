// The endpoint configuration overrides only the generator and the connect time-out; every other
// bound and policy the client relies on is websocketpp's stock value. These checks catch a
// websocketpp upgrade (or an edit of ClientConfig) that would silently change one of them.
#include <gtest/gtest.h>

#include <type_traits>

#include "websocket_client.hpp"

namespace {

using Config = kavlith::WebsocketClient::config;
using Transport = Config::transport_config;
namespace wlog = websocketpp::log;

// The members are static consts without definitions: unary + and bool{} read them as values
// instead of binding a reference, which would need a definition to link.

TEST(EndpointConfig, OverridesGeneratorAndConnectTimeout) {
  EXPECT_TRUE((std::is_same_v<Config::rng_type, kavlith::detail::XorshiftRng>));
  EXPECT_EQ(+Transport::timeout_connect, 100);
  EXPECT_TRUE((std::is_same_v<kavlith::WebsocketClient::endpoint_type::transport_type,
                              websocketpp::transport::asio::endpoint<Transport>>));
}

TEST(EndpointConfig, StockTimeoutsAreFiveSeconds) {
  EXPECT_EQ(+Config::timeout_open_handshake, 5000);
  EXPECT_EQ(+Config::timeout_close_handshake, 5000);
  EXPECT_EQ(+Config::timeout_pong, 5000);
  EXPECT_EQ(+Transport::timeout_dns_resolve, 5000);
  EXPECT_EQ(+Transport::timeout_socket_post_init, 5000);
  EXPECT_EQ(+Transport::timeout_socket_shutdown, 5000);
}

TEST(EndpointConfig, StockLimitsAndProtocol) {
  EXPECT_EQ(+Config::client_version, 13);
  EXPECT_EQ(+Config::connection_read_buffer_size, 16384u);
  EXPECT_EQ(+Config::max_message_size, 32000000u);
  EXPECT_EQ(+Config::max_http_body_size, 32000000u);
  EXPECT_FALSE(bool{Config::drop_on_protocol_error});
  EXPECT_FALSE(bool{Config::silent_close});
  EXPECT_TRUE(bool{Config::enable_extensions});
  EXPECT_TRUE(bool{Transport::enable_multithreading});
}

TEST(EndpointConfig, EveryLogChannelButDevel) {
  EXPECT_EQ(+Config::alog_level, wlog::alevel::all ^ wlog::alevel::devel);
  EXPECT_EQ(+Config::alog_level & wlog::alevel::devel, 0u);
  EXPECT_EQ(+Config::elog_level, wlog::elevel::all ^ wlog::elevel::devel);
  EXPECT_EQ(+Config::elog_level & wlog::elevel::devel, 0u);
}

TEST(EndpointConfig, StockPolicies) {
  EXPECT_TRUE((std::is_same_v<Config::concurrency_type, websocketpp::concurrency::basic>));
  EXPECT_TRUE((std::is_same_v<Config::alog_type,
                              wlog::basic<websocketpp::concurrency::basic, wlog::alevel>>));
  EXPECT_TRUE((std::is_same_v<Config::elog_type,
                              wlog::basic<websocketpp::concurrency::basic, wlog::elevel>>));
  EXPECT_TRUE((std::is_same_v<Transport::socket_type,
                              websocketpp::transport::asio::basic_socket::endpoint>));
  EXPECT_TRUE((std::is_same_v<Config::permessage_deflate_type,
                              websocketpp::extensions::permessage_deflate::disabled<
                                  Config::permessage_deflate_config>>));
  EXPECT_TRUE((std::is_same_v<Config::message_type,
                              websocketpp::message_buffer::message<
                                  websocketpp::message_buffer::alloc::con_msg_manager>>));
}

// Under ThreadSanitizer the build replaces Asio's fenced blocks, which it cannot see through,
// with empty ones (top-level CMakeLists.txt); this pins that the switch reached Asio.
TEST(EndpointConfig, AsioHandlersRunWithoutFencesUnderThreadSanitizer) {
#if defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(
      (std::is_same_v<boost::asio::detail::fenced_block, boost::asio::detail::null_fenced_block>));
#else
  GTEST_SKIP() << "only the ThreadSanitizer build drops the fences";
#endif
}

}  // namespace
