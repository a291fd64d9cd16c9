#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "bidirect_msg.pb.h"
#include "kavlith_ws_sdk.h"
#include "loopback_server.hpp"
#include "websocket_client.hpp"

namespace {

using kavlith::WebsocketClient;
using kavlith::testing::LoopbackServer;
using Clock = std::chrono::steady_clock;

std::string frame_payload(std::int64_t timestamp, float x) {
  net::web_socket::ToUnity env;
  env.set_timestamp(timestamp);
  auto* pose = env.mutable_hardware_capture_info()->mutable_pose();
  for (float v : {x, 2.0f, 3.0f}) pose->add_trans_xyz(v);
  for (int i = 0; i < 72; ++i) pose->add_smpl_pose_24(0.01f * static_cast<float>(i));
  return env.SerializeAsString();
}

TEST(Hello, PlainNamesKeepTheirBytesAndExtremesArePrintedInFull) {
  EXPECT_EQ(kavlith::format_hello("studio", 0), "{\"name\":\"studio\",\"uid\":0}");
  EXPECT_EQ(kavlith::format_hello("studio", -42), "{\"name\":\"studio\",\"uid\":-42}");
  EXPECT_EQ(kavlith::format_hello("", std::numeric_limits<std::int64_t>::min()),
            "{\"name\":\"\",\"uid\":-9223372036854775808}");
  EXPECT_EQ(kavlith::format_hello("x", std::numeric_limits<std::int64_t>::max()),
            "{\"name\":\"x\",\"uid\":9223372036854775807}");
}

TEST(Hello, QuotesBackslashesAndControlCharactersAreEscaped) {
  EXPECT_EQ(kavlith::format_hello("a\"b\\c\n\x01", 1),
            "{\"name\":\"a\\\"b\\\\c\\n\\u0001\",\"uid\":1}");
}

TEST(Client, NameThatIsNotUtf8FailsWithoutConnecting) {
  LoopbackServer server;
  WebsocketClient client;
  const auto t0 = Clock::now();
  EXPECT_EQ(client.open(server.port(), "bad\xff", 0), WebsocketClient::kConnectFailed);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.accepted(), 0);
  // The client stays usable.
  EXPECT_EQ(client.open(server.port(), "good", 0), WebsocketClient::kConnected);
}

TEST(Client, PeerCloseCallsExceptionCloseOnceAndClearsConnected) {
  LoopbackServer server;
  WebsocketClient client;
  std::atomic<int> closes{0};
  client.set_exception_close_callback([&] { ++closes; });
  ASSERT_EQ(client.open(server.port(), "n", 1), WebsocketClient::kConnected);
  ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
  server.close_latest();
  for (int i = 0; i < 200 && closes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(closes.load(), 1);
  // Not connected any more: a new open connects anew instead of returning 1.
  EXPECT_EQ(client.open(server.port(), "n", 1), WebsocketClient::kConnected);
  EXPECT_EQ(server.wait_for_hellos(2).size(), 2u);
  client.close();
  EXPECT_EQ(closes.load(), 1);
}

// Frames stream while another thread polls the latest frame: the poller must only ever see
// whole frames (its translation x and timestamp belong together). Run under ThreadSanitizer in
// the sanitizer build.
TEST(Client, PollingFromAnotherThreadWhileFramesStreamSeesWholeFrames) {
  LoopbackServer server;
  void* handle = kavlith_ws_sdk_new(0, 0);
  ASSERT_NE(handle, nullptr);
  std::atomic<int> received{0};
  kavlith_ws_sdk_set_pose_msg_callback(
      handle, &received, [](const QuatMsg*, void* user) { ++*static_cast<std::atomic<int>*>(user); });
  ASSERT_EQ(kavlith_ws_sdk_open(handle, server.port(), "n", 1, 0), 0);
  ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);

  constexpr int kFrames = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> polled{0};
  std::thread poller([&] {
    QuatMsg msg;
    while (!stop.load()) {
      if (kavlith_ws_sdk_get_last_msg(handle, &msg) == 0) {
        ++polled;
        // Convention 0 negates x: frame i carries x = i and timestamp i.
        if (-msg.trans[0] != static_cast<float>(msg.timestamp)) ++torn;
      }
    }
  });
  for (int i = 1; i <= kFrames; ++i) server.send(frame_payload(i, static_cast<float>(i)));
  for (int i = 0; i < 1000 && received.load() < kFrames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  poller.join();

  EXPECT_EQ(received.load(), kFrames);
  EXPECT_GT(polled.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  QuatMsg last;
  ASSERT_EQ(kavlith_ws_sdk_get_last_msg(handle, &last), 0);
  EXPECT_EQ(last.timestamp, static_cast<std::uint64_t>(kFrames));
  kavlith_ws_sdk_close(handle);
  kavlith_ws_sdk_release(handle);
}

TEST(Client, DestroyingAConnectedClientReturnsPromptly) {
  LoopbackServer server;
  auto client = std::make_unique<WebsocketClient>();
  ASSERT_EQ(client->open(server.port(), "n", 0), WebsocketClient::kConnected);
  const auto t0 = Clock::now();
  client.reset();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
