// The C API's checks: handles that name no live client are refused with the documented result,
// NULL callbacks mean "no callback", a release waits for calls in progress on other threads, and
// callbacks that close or release each other's client do not deadlock. Run plain and under the
// sanitizers, where a handle that got through to a freed client is a reported error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bidirect_msg.pb.h"
#include "kavlith_ws_sdk.h"
#include "loopback_server.hpp"

namespace {

using kavlith::testing::LoopbackServer;
using Clock = std::chrono::steady_clock;

std::string frame_payload(std::int64_t timestamp) {
  net::web_socket::ToUnity env;
  env.set_timestamp(timestamp);
  auto* pose = env.mutable_hardware_capture_info()->mutable_pose();
  for (float v : {1.0f, 2.0f, 3.0f}) pose->add_trans_xyz(v);
  for (int i = 0; i < 72; ++i) pose->add_smpl_pose_24(0.01f * static_cast<float>(i));
  return env.SerializeAsString();
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- handles that name no live client ----------------------------------------------------------

enum class Bad { kNull, kReleased, kReleasedTwice, kForeign, kNeverIssued, kLiveOffByOne };

const char* name_of(Bad b) {
  switch (b) {
    case Bad::kNull:
      return "null";
    case Bad::kReleased:
      return "released";
    case Bad::kReleasedTwice:
      return "released_twice";
    case Bad::kForeign:
      return "foreign";
    case Bad::kNeverIssued:
      return "never_issued";
    case Bad::kLiveOffByOne:
      return "live_off_by_one";
  }
  return "?";
}

class BadHandle : public ::testing::TestWithParam<Bad> {
 protected:
  void SetUp() override {
    live_ = kavlith_ws_sdk_new(0, 0);
    ASSERT_NE(live_, nullptr);
    switch (GetParam()) {
      case Bad::kNull:
        bad_ = nullptr;
        break;
      case Bad::kReleased:
        bad_ = kavlith_ws_sdk_new(0, 0);
        kavlith_ws_sdk_release(bad_);
        break;
      case Bad::kReleasedTwice:
        bad_ = kavlith_ws_sdk_new(0, 0);
        kavlith_ws_sdk_release(bad_);
        kavlith_ws_sdk_release(bad_);
        break;
      case Bad::kForeign:
        bad_ = &foreign_;
        break;  // the address of something else
      case Bad::kNeverIssued:
        bad_ = reinterpret_cast<void*>(std::uintptr_t{0x12345678});
        break;
      case Bad::kLiveOffByOne:
        bad_ = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(live_) + 1000);
        break;
    }
    // A client created after a release may take the released one's memory: the stale handle
    // must still not name it.
    later_ = kavlith_ws_sdk_new(0, 0);
    ASSERT_NE(later_, nullptr);
  }

  void TearDown() override {
    kavlith_ws_sdk_release(later_);
    kavlith_ws_sdk_release(live_);
  }

  void* live_ = nullptr;
  void* later_ = nullptr;
  void* bad_ = nullptr;
  long foreign_ = 0x5a5a5a5a;
};

TEST_P(BadHandle, EveryFunctionRefusesItAndLeavesLiveClientsAlone) {
  LoopbackServer server;
  EXPECT_EQ(kavlith_ws_sdk_open(bad_, server.port(), "n", 1, 0), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  QuatMsg msg;
  std::memset(&msg, 0x5c, sizeof msg);
  const QuatMsg before = msg;
  EXPECT_EQ(kavlith_ws_sdk_get_last_msg(bad_, &msg), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(std::memcmp(&msg, &before, sizeof msg), 0);
  kavlith_ws_sdk_close(bad_);
  kavlith_ws_sdk_set_pose_msg_callback(bad_, nullptr, [](const QuatMsg*, void*) {});
  kavlith_ws_sdk_set_exception_close_callback(bad_, nullptr, [](void*) {});
  kavlith_ws_sdk_release(bad_);
  EXPECT_EQ(foreign_, 0x5a5a5a5a);
  // Nothing reached the server, and the live clients still work.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(kavlith_ws_sdk_get_last_msg(live_, &msg), -1);
  EXPECT_EQ(kavlith_ws_sdk_open(later_, server.port(), "n", 1, 0), 0);
  kavlith_ws_sdk_close(later_);
}

INSTANTIATE_TEST_SUITE_P(CApi, BadHandle,
                         ::testing::Values(Bad::kNull, Bad::kReleased, Bad::kReleasedTwice,
                                           Bad::kForeign, Bad::kNeverIssued, Bad::kLiveOffByOne),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST(CApi, NullPointersWhereOneIsNeededAreRefused) {
  void* h = kavlith_ws_sdk_new(0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kavlith_ws_sdk_get_last_msg(h, nullptr), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(kavlith_ws_sdk_open(h, 1, nullptr, 3, 0), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  kavlith_ws_sdk_release(h);
}

TEST(CApi, HandlesAreNeverReused) {
  std::vector<void*> seen;
  for (int i = 0; i < 50; ++i) {
    void* h = kavlith_ws_sdk_new(0, 0);
    ASSERT_NE(h, nullptr);
    for (void* old : seen) ASSERT_NE(h, old);
    seen.push_back(h);
    kavlith_ws_sdk_release(h);
  }
}

// ---- NULL callbacks
// ------------------------------------------------------------------------------

struct Counts {
  std::atomic<int> frames{0};
  std::atomic<int> closes{0};
};

void count_frame(const QuatMsg*, void* user) { ++static_cast<Counts*>(user)->frames; }
void count_close(void* user) { ++static_cast<Counts*>(user)->closes; }

enum class Callbacks { kNeverSet, kSetThenNull };

class NullCallbacks : public ::testing::TestWithParam<Callbacks> {};

// Frames and a close by the server reach a client without callbacks (as kavlith_ws_sdk_new
// leaves it, or after NULL replaced them): nothing is called, polling still works.
TEST_P(NullCallbacks, MeanNoCallbackAndPollingStillWorks) {
  LoopbackServer server;
  Counts counts;
  void* h = kavlith_ws_sdk_new(0, 0);
  ASSERT_NE(h, nullptr);
  if (GetParam() == Callbacks::kSetThenNull) {
    kavlith_ws_sdk_set_pose_msg_callback(h, &counts, count_frame);
    kavlith_ws_sdk_set_exception_close_callback(h, &counts, count_close);
    kavlith_ws_sdk_set_pose_msg_callback(h, &counts, nullptr);
    kavlith_ws_sdk_set_exception_close_callback(h, &counts, nullptr);
  }
  ASSERT_EQ(kavlith_ws_sdk_open(h, server.port(), "n", 1, 0), 0);
  ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
  for (int i = 1; i <= 20; ++i) server.send(frame_payload(i));
  QuatMsg msg{};
  EXPECT_TRUE(
      wait_until([&] { return kavlith_ws_sdk_get_last_msg(h, &msg) == 0 && msg.timestamp == 20; }));
  server.close_latest();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counts.frames.load(), 0);
  EXPECT_EQ(counts.closes.load(), 0);
  // The client is still usable: a new open connects.
  EXPECT_EQ(kavlith_ws_sdk_open(h, server.port(), "n", 1, 0), 0);
  kavlith_ws_sdk_release(h);
}

INSTANTIATE_TEST_SUITE_P(CApi, NullCallbacks,
                         ::testing::Values(Callbacks::kNeverSet, Callbacks::kSetThenNull),
                         [](const auto& info) {
                           return std::string(info.param == Callbacks::kNeverSet ? "never_set"
                                                                                 : "set_then_null");
                         });

// ---- release while in use ----------------------------------------------------------------------

// Listens and never accepts: an open waits its full 800 ms.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

TEST(CApi, ReleaseRefusesNewCallsAtOnceAndWaitsForTheOneInProgress) {
  SilentListener silent;
  void* h = kavlith_ws_sdk_new(0, 0);
  ASSERT_NE(h, nullptr);
  auto opened = std::async(std::launch::async,
                           [&] { return kavlith_ws_sdk_open(h, silent.port(), "n", 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // open is in its wait
  const auto t0 = Clock::now();
  auto released = std::async(std::launch::async, [&] { kavlith_ws_sdk_release(h); });
  // Refused as soon as the release has begun, while it still waits for the open.
  QuatMsg msg;
  EXPECT_TRUE(wait_until(
      [&] { return kavlith_ws_sdk_get_last_msg(h, &msg) == KAVLITH_WS_SDK_INVALID_ARGUMENT; }));
  EXPECT_EQ(released.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(opened.get(), 0);  // the open ran its course on a live client
  released.get();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500));
}

// Released from inside its own frame callback: the release returns at once (it cannot join the
// thread it runs on), no callback runs after the one in progress, and the client is destroyed
// (a leak would show under AddressSanitizer).
TEST(CApi, ReleaseFromItsOwnCallbackReturnsAndStopsTheCallbacks) {
  LoopbackServer server;
  struct Target {
    void* handle = nullptr;
    std::atomic<int> frames{0};
    std::atomic<int> released{0};
  } target;
  target.handle = kavlith_ws_sdk_new(0, 0);
  ASSERT_NE(target.handle, nullptr);
  kavlith_ws_sdk_set_pose_msg_callback(target.handle, &target, [](const QuatMsg*, void* user) {
    auto* t = static_cast<Target*>(user);
    if (t->frames++ == 0) {
      kavlith_ws_sdk_release(t->handle);
      ++t->released;
    }
  });
  ASSERT_EQ(kavlith_ws_sdk_open(target.handle, server.port(), "n", 1, 0), 0);
  ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
  for (int i = 0; i < 200; ++i) server.send(frame_payload(i));
  ASSERT_TRUE(wait_until([&] { return target.released.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(target.frames.load(), 1);
  QuatMsg msg;
  EXPECT_EQ(kavlith_ws_sdk_get_last_msg(target.handle, &msg), KAVLITH_WS_SDK_INVALID_ARGUMENT);
}

// ---- callbacks that wait for each other's client
// -------------------------------------------------

// Two clients, each on its own server; on its first frame each client's callback releases (or
// closes) the other. Both callbacks run at about the same moment, each waiting for the other's
// I/O thread: one of the two calls must not wait. Before, both waited for ever.
enum class Mutual { kRelease, kClose };

class MutualCalls : public ::testing::TestWithParam<Mutual> {};

struct Pair {
  void* handle[2] = {nullptr, nullptr};
  std::atomic<int> arrived{0};  // callbacks that have reached the barrier
  std::atomic<int> done{0};     // callbacks whose call on the other client returned
  Mutual what = Mutual::kRelease;
};

struct Side {
  Pair* pair;
  int self;
};

TEST_P(MutualCalls, DoNotDeadlock) {
  for (int round = 0; round < 3; ++round) {
    LoopbackServer servers[2];
    auto pair = std::make_unique<Pair>();
    pair->what = GetParam();
    Side sides[2] = {{pair.get(), 0}, {pair.get(), 1}};
    for (int i = 0; i < 2; ++i) {
      pair->handle[i] = kavlith_ws_sdk_new(0, 0);
      ASSERT_NE(pair->handle[i], nullptr);
      kavlith_ws_sdk_set_pose_msg_callback(pair->handle[i], &sides[i], [](const QuatMsg*, void* u) {
        auto* side = static_cast<Side*>(u);
        Pair* p = side->pair;
        if (p->arrived.load() >= 2) return;  // a later frame
        // Meet the other callback, then both call at once.
        ++p->arrived;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (p->arrived.load() < 2 && Clock::now() < deadline) std::this_thread::yield();
        void* other = p->handle[1 - side->self];
        if (p->what == Mutual::kRelease) {
          kavlith_ws_sdk_release(other);
        } else {
          kavlith_ws_sdk_close(other);
        }
        ++p->done;
      });
    }
    // Side by side: a successful open waits 800 ms.
    auto first = std::async(std::launch::async, [&] {
      return kavlith_ws_sdk_open(pair->handle[0], servers[0].port(), "n", 1, 0);
    });
    ASSERT_EQ(kavlith_ws_sdk_open(pair->handle[1], servers[1].port(), "n", 1, 0), 0);
    ASSERT_EQ(first.get(), 0);
    for (auto& server : servers) ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
    for (int i = 0; i < 2; ++i) servers[i].send(frame_payload(1));
    ASSERT_TRUE(wait_until([&] { return pair->done.load() == 2; }, std::chrono::seconds(20)))
        << "round " << round << ": the callbacks are stuck waiting for each other";
    if (GetParam() == Mutual::kClose) {
      for (void* h : pair->handle) kavlith_ws_sdk_release(h);
    } else {
      // Both released from the callbacks; the handles are refused now.
      QuatMsg msg;
      for (void* h : pair->handle) {
        EXPECT_EQ(kavlith_ws_sdk_get_last_msg(h, &msg), KAVLITH_WS_SDK_INVALID_ARGUMENT);
      }
      // The deferred destruction joins their threads once the callbacks have returned; give it
      // a moment before the callback state goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CApi, MutualCalls, ::testing::Values(Mutual::kRelease, Mutual::kClose),
                         [](const auto& info) {
                           return std::string(info.param == Mutual::kRelease ? "release" : "close");
                         });

}  // namespace
