/*
 * Runs whole streams against loopback servers: a serialized message is sent over the connection,
 * converted with the stream's own options and queued in its ring, where the test pops it or reads
 * the stream's counters. Frames arrive asynchronously, so each test opens the client, waits for
 * its hello, sends, and then polls until the expected number has come in. The checks cover
 * conversion, lag and logging.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bidirect_msg.pb.h"
#include "frame_stream.hpp"
#include "loopback_server.hpp"
#include "pose_convert.hpp"

namespace {

using kavlith::stream::FrameRecord;
using kavlith::stream::FrameStream;
using kavlith::stream::StreamOptions;
using kavlith::testing::LoopbackServer;

// x lands in the first translation value and tells frames apart. The 72 pose values climb in steps
// of 0.02 from -0.5 to 0.92.
std::string frame_payload(std::int64_t timestamp, float x) {
  net::web_socket::ToUnity env;
  env.set_timestamp(timestamp);
  auto* pose = env.mutable_hardware_capture_info()->mutable_pose();
  for (float v : {x, 2.0f, 3.0f}) pose->add_trans_xyz(v);
  for (int i = 0; i < 72; ++i) pose->add_smpl_pose_24(0.02f * static_cast<float>(i) - 0.5f);
  return env.SerializeAsString();
}

StreamOptions options(std::int32_t coordinate_type, bool global_rotation, std::size_t queue) {
  StreamOptions o;
  o.coordinate_type = coordinate_type;
  o.global_rotation = global_rotation;
  o.queue_size = queue;
  return o;
}

// Polls every 10 ms for about five seconds, with one last check after the final sleep.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Stream, StreamsConvertTheSameFramesEachWithItsOwnSettings) {
  LoopbackServer server_a, server_b, server_c;
  FrameStream a(options(0, false, 16));
  FrameStream b(options(4, true, 16));
  FrameStream c(options(kavlith::kSmplAxes, true, 16));
  ASSERT_EQ(a.client().open(server_a.port(), "a", 1), 0);
  ASSERT_EQ(b.client().open(server_b.port(), "b", 2), 0);
  ASSERT_EQ(c.client().open(server_c.port(), "c", 3), 0);
  for (LoopbackServer* server : {&server_a, &server_b, &server_c}) {
    // The hello shows that the client is connected before frames are sent to it.
    ASSERT_EQ(server->wait_for_hellos(1).size(), 1u);
    for (int i = 1; i <= 3; ++i) server->send(frame_payload(i, static_cast<float>(i)));
  }
  ASSERT_TRUE(wait_for(
      [&] { return a.ring().size() == 3 && b.ring().size() == 3 && c.ring().size() == 3; }));

  for (FrameStream* s : {&a, &b, &c}) {
    const StreamOptions& o = s->options();
    for (std::uint64_t i = 1; i <= 3; ++i) {
      FrameRecord r;
      ASSERT_TRUE(s->ring().pop_one(&r));
      // Each stream numbers its own frames from 1, so here the sequence equals the timestamp that
      // was sent.
      EXPECT_EQ(r.sequence, i);
      EXPECT_EQ(r.timestamp, i);
      float trans_in[3] = {static_cast<float>(i), 2.0f, 3.0f};
      float pose_in[72];
      // Must be the same float expression as in frame_payload, because the results are compared
      // byte by byte.
      for (int k = 0; k < 72; ++k) pose_in[k] = 0.02f * static_cast<float>(k) - 0.5f;
      float quat[96], trans[3];
      kavlith::convert_pose_to(trans_in, pose_in, o.coordinate_type, o.global_rotation, quat,
                               trans);
      EXPECT_EQ(std::memcmp(r.quaternions, quat, sizeof quat), 0);
      EXPECT_EQ(std::memcmp(r.translation, trans, sizeof trans), 0);
    }
  }
  FrameRecord la, lb;
  // The rings are empty by now; latest still returns the newest frame, since popping does not take
  // it away.
  ASSERT_TRUE(a.latest(&la));
  ASSERT_TRUE(b.latest(&lb));
  // Both streams were sent the same frame, so equal quaternions would mean that their settings
  // were not kept apart.
  EXPECT_NE(std::memcmp(la.quaternions, lb.quaternions, sizeof la.quaternions), 0);
  EXPECT_EQ(a.stats().received, 3u);
  a.client().close();
  b.client().close();
  c.client().close();
}

TEST(Stream, LagIsReportedOnlyForWallClockTimestamps) {
  LoopbackServer server;
  FrameStream s(options(0, false, 4));
  ASSERT_EQ(s.client().open(server.port(), "s", 0), 0);
  ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
  // Read as milliseconds since the epoch, 12345 is about twelve seconds into 1970, far from the
  // present, so no lag is reported.
  server.send(frame_payload(12345, 1.0f));
  ASSERT_TRUE(wait_for([&] { return s.stats().received == 1; }));
  EXPECT_FALSE(s.stats().latest_lag_ns.has_value());

  const std::int64_t sent_ms = wall_ms() - 250;  // a frame stamped 250 ms before it was sent
  server.send(frame_payload(sent_ms, 1.0f));
  ASSERT_TRUE(wait_for([&] { return s.stats().received == 2; }));
  const auto lag = s.stats().latest_lag_ns;
  ASSERT_TRUE(lag.has_value());
  EXPECT_GE(*lag, 250'000'000 - 1'000'000);  // the timestamp has millisecond resolution
  // A loose limit of one minute leaves room for a slow machine.
  EXPECT_LT(*lag, 60'000'000'000);
  EXPECT_TRUE(s.stats().latest_received_ns.has_value());
  s.client().close();
}

TEST(Stream, QuietUntilALogFunctionIsSetAndThenNoLinePerFrame) {
  LoopbackServer server;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // The inner scope destroys the stream before the captured output is read, so anything printed
    // during shutdown is caught too.
    FrameStream quiet(options(0, false, 4));
    ASSERT_EQ(quiet.client().open(server.port(), "q", 0), 0);
    ASSERT_EQ(server.wait_for_hellos(1).size(), 1u);
    for (int i = 0; i < 5; ++i) server.send(frame_payload(i, 1.0f));
    // The queue holds four frames and no one pops, yet received reaches five: it counts arrivals,
    // not what is still queued.
    ASSERT_TRUE(wait_for([&] { return quiet.stats().received == 5; }));
    quiet.client().close();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The log callback may run on another thread than the test, hence the lock. The mutex and the
  // list are declared before the stream so that they outlive it.
  std::mutex m;
  std::vector<std::string> lines;
  FrameStream logged(options(0, false, 4));
  logged.set_log([&](bool, std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(line);
  });
  ASSERT_EQ(logged.client().open(server.port(), "l", 0), 0);
  // The server is reused and its count includes the quiet stream's hello, so the second one is
  // this client's.
  ASSERT_EQ(server.wait_for_hellos(2).size(), 2u);
  for (int i = 0; i < 50; ++i) server.send(frame_payload(i, 1.0f));
  ASSERT_TRUE(wait_for([&] { return logged.stats().received == 50; }));
  logged.client().close();
  std::lock_guard<std::mutex> lock(m);
  bool connect_seen = false;
  for (const auto& l : lines) {
    if (l.find("[connect]") != std::string::npos) connect_seen = true;
    EXPECT_EQ(l.find("[frame_"), std::string::npos) << l;
    EXPECT_EQ(l.find("[message_"), std::string::npos) << l;
  }
  EXPECT_TRUE(connect_seen);
  EXPECT_LT(lines.size(), 20u);  // connection events only, not one line per frame
}

}  // namespace
