#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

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

// A capture PC elsewhere: here another loopback address (which localhost never reaches), and
// IPv6's, which the URL brackets.
class ClientHost : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientHost, OpenReachesTheServerOnTheGivenAddressOnly) {
  LoopbackServer server(GetParam());
  WebsocketClient client;
  ASSERT_EQ(client.open(GetParam(), server.port(), "far", 7), WebsocketClient::kConnected);
  const auto hellos = server.wait_for_hellos(1);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0], "{\"name\":\"far\",\"uid\":7}");
  client.close();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ClientHost, ::testing::Values("127.0.0.2", "::1"));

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

std::atomic<bool> teardown_gate{false};

// A teardown that cannot finish until the test lets it (at most 20 s).
void wait_at_teardown_gate() {
  for (int i = 0; i < 2000 && !teardown_gate.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The event loop's teardown may wait for an operation that never completes (Asio's on Windows
// waits for every pending one): the destructor waits the bound and no longer, counts it, and
// the teardown finishes on its own thread once it can.
TEST(Client, ATeardownThatHangsHoldsTheDestructorForTheBoundOnly) {
  LoopbackServer server;
  auto client = std::make_unique<WebsocketClient>();
  ASSERT_EQ(client->open(server.port(), "n", 0), WebsocketClient::kConnected);
  const std::uint64_t deferred = WebsocketClient::deferred_teardowns();
  teardown_gate = false;
  WebsocketClient::set_teardown_hook(wait_at_teardown_gate);
  const auto t0 = Clock::now();
  client.reset();
  const auto took = Clock::now() - t0;
  WebsocketClient::set_teardown_hook(nullptr);
  EXPECT_GE(took, WebsocketClient::kTeardownBound);
  EXPECT_LT(took, WebsocketClient::kTeardownBound + std::chrono::seconds(3));
  EXPECT_EQ(WebsocketClient::deferred_teardowns(), deferred + 1);
  EXPECT_EQ(kavlith_ws_sdk_deferred_releases(), deferred + 1);  // the C API's figure
  EXPECT_EQ(WebsocketClient::running_teardowns(), 1u);

  teardown_gate = true;
  for (int i = 0; i < 1000 && WebsocketClient::running_teardowns() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(WebsocketClient::running_teardowns(), 0u);
  EXPECT_EQ(WebsocketClient::deferred_teardowns(), deferred + 1);
}

TEST(Client, ATeardownInTimeIsNeitherDeferredNorLeftRunning) {
  const std::uint64_t deferred = WebsocketClient::deferred_teardowns();
  for (int i = 0; i < 3; ++i) {
    LoopbackServer server;
    WebsocketClient client;
    ASSERT_EQ(client.open(server.port(), "n", i), WebsocketClient::kConnected);
  }
  EXPECT_EQ(WebsocketClient::deferred_teardowns(), deferred);
  EXPECT_EQ(WebsocketClient::running_teardowns(), 0u);
}

// Listens on 127.0.0.1 and never accepts: the kernel completes the TCP handshake, the opening
// handshake is never answered, so open waits its full 800 ms.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;  // bound and listening; accept is never called
};

// A port nothing listens on: open fails within milliseconds.
std::uint16_t refused_port() {
  SilentListener gone;
  return gone.port();
}

enum class Stopper { kClose, kStopIo };

// Another thread closes (or, as interpreter exit does, stops) the client while open is in
// progress; the delay varies where the stop lands. Both calls must return, open with the code
// the peer alone decides, and the client must be destroyable afterwards.
void race_stop_with_open(std::uint16_t port, int rounds, int clients, int max_delay_us,
                         Stopper stopper, std::int32_t expected) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<WebsocketClient>> owned(clients);
    std::vector<std::int32_t> codes(clients, -1);
    for (int i = 0; i < clients; ++i) {
      owned[i] = std::make_unique<WebsocketClient>();
      WebsocketClient* client = owned[i].get();
      const auto delay = std::chrono::microseconds((round * clients + i) * 997 % max_delay_us);
      threads.emplace_back([client, port, &codes, i] { codes[i] = client->open(port, "n", 1); });
      threads.emplace_back([client, delay, stopper] {
        std::this_thread::sleep_for(delay);
        if (stopper == Stopper::kClose) {
          client->close();
        } else {
          client->stop_io();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(codes[i], expected) << "client " << i;
    owned.clear();  // destruction after the race, with whatever state it left
  }
}

TEST(ClientRaces, CloseWhileOpenWaitsForASilentPeer) {
  SilentListener silent;
  race_stop_with_open(silent.port(), 2, 6, 900'000, Stopper::kClose, WebsocketClient::kConnected);
}

TEST(ClientRaces, StopWhileOpenWaitsForASilentPeer) {
  SilentListener silent;
  race_stop_with_open(silent.port(), 2, 6, 900'000, Stopper::kStopIo,
                      WebsocketClient::kConnected);
}

TEST(ClientRaces, CloseWhileOpenFailsOnARefusedPort) {
  race_stop_with_open(refused_port(), 100, 2, 3'000, Stopper::kClose,
                      WebsocketClient::kConnectFailed);
}

// What the callbacks reach: freed right after release, so that a callback arriving later is a
// use after free (AddressSanitizer) or a data race (ThreadSanitizer), not a silent pass.
struct CallbackTarget {
  std::atomic<int> frames{0};
  std::atomic<int> closes{0};
};

// Frames stream and the server closes the connection while the client is released: every
// callback must have returned before release does. The frames and the close are queued on the
// server before the release (the server does not take sends from another thread while a
// connection ends), and the client works through them as the release lands.
TEST(ClientRaces, ReleaseWhileFramesStreamAndThePeerCloses) {
  constexpr int kClients = 4;
  std::vector<std::thread> workers;
  std::atomic<int> streamed{0};
  for (int i = 0; i < kClients; ++i) {
    workers.emplace_back([i, &streamed] {
      LoopbackServer server;
      auto* target = new CallbackTarget;
      void* handle = kavlith_ws_sdk_new(0, 0);
      ASSERT_NE(handle, nullptr);
      kavlith_ws_sdk_set_pose_msg_callback(handle, target, [](const QuatMsg*, void* user) {
        ++static_cast<CallbackTarget*>(user)->frames;
      });
      kavlith_ws_sdk_set_exception_close_callback(
          handle, target, [](void* user) { ++static_cast<CallbackTarget*>(user)->closes; });
      ASSERT_EQ(kavlith_ws_sdk_open(handle, server.port(), "n", 1, 0), 0);
      ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
      for (int n = 0; n < 2'000; ++n) server.send(frame_payload(n, 1.0f));
      server.close_latest();
      for (int w = 0; w < 500 && target->frames.load() == 0; ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(400 * i));
      kavlith_ws_sdk_release(handle);
      streamed += target->frames.load() > 0;
      delete target;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(streamed.load(), kClients);
}

}  // namespace
