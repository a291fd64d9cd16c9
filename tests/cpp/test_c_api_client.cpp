// The C API's clients with their own settings: options checked, frames converted with the
// client's own convention and queued for batch reads that wait for a batch and never write past
// the caller's array, a wait that ends on close and on release, the queue's drops and the timing
// in the statistics, and the version the header and the library state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bidirect_msg.pb.h"
#include "kavlith_ws_sdk.h"
#include "loopback_server.hpp"
#include "pose_convert.hpp"

namespace {

using kavlith::testing::LoopbackServer;
using Clock = std::chrono::steady_clock;

// Goes both into the sent payload and into the expected conversion, so results can be compared bit
// for bit.
constexpr float kTrans[3] = {0.5f, -1.25f, 2.0f};

// Runs from -0.09 at i = 0 to 0.118 at i = 16, then repeats. Since 17 is no multiple of 3, the
// first 17 of the 24 rotation vectors all differ, and mixing them up changes the result.
float rotvec(int i) { return 0.013f * static_cast<float>(i % 17) - 0.09f; }

// A frame stamped like the capture application's: milliseconds since the Unix epoch.
std::string frame_payload(std::int64_t stamp_ms) {
  net::web_socket::ToUnity env;
  env.set_timestamp(stamp_ms);
  auto* pose = env.mutable_hardware_capture_info()->mutable_pose();
  for (float v : kTrans) pose->add_trans_xyz(v);
  for (int i = 0; i < 72; ++i) pose->add_smpl_pose_24(rotvec(i));
  return env.SerializeAsString();
}

// Uses the system clock, since the stamps count from the Unix epoch; durations in the tests are
// measured with the steady Clock instead.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tests pred before the deadline, so a condition that already holds succeeds whatever the limit.
// pred runs again about every 2 ms and must bear being repeated.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

kavlith_ws_sdk_options options_with(std::int32_t convention, std::size_t queue_size) {
  kavlith_ws_sdk_options o;
  // Init has to come first: it fills in the size and the defaults, and would overwrite the fields
  // set below.
  kavlith_ws_sdk_options_init(&o);
  o.coordinate_type = convention;
  o.queue_size = queue_size;
  // A string literal outlives the returned struct, so the copied pointer stays valid.
  o.host = "127.0.0.1";
  return o;
}

// A created client, opened to a loopback server, released at the end of the scope.
struct Opened {
  Opened(const kavlith_ws_sdk_options& o, LoopbackServer& server) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
    // GoogleTest does not allow that in a constructor.
    EXPECT_EQ(kavlith_ws_sdk_create(&o, &client), KAVLITH_WS_SDK_OK);
    EXPECT_EQ(kavlith_ws_sdk_open(client, server.port(), "c", 1, 7), KAVLITH_WS_SDK_OK);
    // Without this wait a test could send before the server has a connection to send on.
    server.wait_for_hellos(1);
  }
  ~Opened() { kavlith_ws_sdk_release(client); }
  kavlith_ws_sdk_client* client = nullptr;
};

// Takes void* so that it serves clients from kavlith_ws_sdk_create and from kavlith_ws_sdk_new
// alike.
kavlith_ws_sdk_stats stats_of(void* client) {
  kavlith_ws_sdk_stats s;
  // The caller states its struct size before the call; the library fills no more than that and
  // refuses a size that is too small.
  s.size = sizeof s;
  EXPECT_EQ(kavlith_ws_sdk_get_stats(client, &s), KAVLITH_WS_SDK_OK);
  return s;
}

TEST(CApiVersion, TheHeaderAndTheLibraryStateTheSameVersion) {
  EXPECT_EQ(kavlith_ws_sdk_version(), KAVLITH_WS_SDK_VERSION);
  const int v = kavlith_ws_sdk_version();
  // Two decimal digits each for minor and patch: 10203 gives 10203 / 10000 = 1, 102 % 100 = 2 and
  // 10203 % 100 = 3, so "1.2.3".
  const std::string text = std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) +
                           "." + std::to_string(v % 100);
  EXPECT_EQ(text, kavlith_ws_sdk_version_str());
}

// ---- options ----------------------------------------------------------------------------------

struct BadOptions {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Breaks one field of options that are otherwise the defaults, so a refusal can be put down to
  // that field.
  void (*spoil)(kavlith_ws_sdk_options*);
};

// Lives at namespace scope so that the pointer from c_str() is still valid when the test calls
// create.
const std::string kLongHost(254, 'h');

// The three latency windows fail in different ways: NaN makes every ordered comparison false, so
// it slips through a plain "<= 0" test, and 1e300 is finite, so only an upper bound catches it.
const BadOptions kBadOptions[] = {
    {"size_zero", [](kavlith_ws_sdk_options* o) { o->size = 0; }},
    {"size_of_a_field", [](kavlith_ws_sdk_options* o) { o->size = sizeof(size_t); }},
    {"convention_7", [](kavlith_ws_sdk_options* o) { o->coordinate_type = 7; }},
    {"convention_minus_1", [](kavlith_ws_sdk_options* o) { o->coordinate_type = -1; }},
    {"latency_window_0", [](kavlith_ws_sdk_options* o) { o->latency_window_s = 0; }},
    {"latency_window_nan", [](kavlith_ws_sdk_options* o) { o->latency_window_s = NAN; }},
    {"latency_window_huge", [](kavlith_ws_sdk_options* o) { o->latency_window_s = 1e300; }},
    {"host_empty", [](kavlith_ws_sdk_options* o) { o->host = ""; }},
    {"host_too_long", [](kavlith_ws_sdk_options* o) { o->host = kLongHost.c_str(); }},
};

class CreateRefuses : public ::testing::TestWithParam<BadOptions> {};

TEST_P(CreateRefuses, WithInvalidArgumentAndLeavesOutAlone) {
  kavlith_ws_sdk_options o;
  kavlith_ws_sdk_options_init(&o);
  GetParam().spoil(&o);
  // A marker that is never dereferenced. Being neither null nor a real client, it shows up a
  // failed create that stores anything in out, even a null.
  auto* untouched = reinterpret_cast<kavlith_ws_sdk_client*>(std::uintptr_t{0x1234});
  kavlith_ws_sdk_client* out = untouched;
  EXPECT_EQ(kavlith_ws_sdk_create(&o, &out), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(out, untouched);
}

INSTANTIATE_TEST_SUITE_P(CApiClient, CreateRefuses, ::testing::ValuesIn(kBadOptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CApiClient, NullPointersAndStaleHandlesAreRefused) {
  kavlith_ws_sdk_options o;
  kavlith_ws_sdk_options_init(&o);
  kavlith_ws_sdk_client* c = nullptr;
  EXPECT_EQ(kavlith_ws_sdk_create(nullptr, &c), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(kavlith_ws_sdk_create(&o, nullptr), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  kavlith_ws_sdk_options_init(nullptr);  // does nothing

  ASSERT_EQ(kavlith_ws_sdk_create(&o, &c), KAVLITH_WS_SDK_OK);
  kavlith_ws_sdk_frame frames[2];
  // A marker value: the 0 expected further down proves that the read wrote the count.
  std::size_t n = 99;
  EXPECT_EQ(kavlith_ws_sdk_read(c, frames, sizeof frames[0], 2, 0, 0, nullptr),
            KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(kavlith_ws_sdk_read(c, nullptr, sizeof frames[0], 2, 0, 0, &n),
            KAVLITH_WS_SDK_INVALID_ARGUMENT);
  // A QuatMsg is only the leading part of a frame, so this stride is too small to hold one and
  // must be refused.
  EXPECT_EQ(kavlith_ws_sdk_read(c, frames, sizeof(QuatMsg), 2, 0, 0, &n),
            KAVLITH_WS_SDK_INVALID_ARGUMENT);
  // With room for zero frames the array is never touched, so here a null pointer is valid.
  EXPECT_EQ(kavlith_ws_sdk_read(c, nullptr, sizeof frames[0], 0, 0, 0, &n), KAVLITH_WS_SDK_OK);
  EXPECT_EQ(n, 0u);
  kavlith_ws_sdk_stats s;
  s.size = sizeof(size_t) + sizeof(uint64_t);  // older than any version
  EXPECT_EQ(kavlith_ws_sdk_get_stats(c, &s), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(kavlith_ws_sdk_get_stats(c, nullptr), KAVLITH_WS_SDK_INVALID_ARGUMENT);

  kavlith_ws_sdk_release(c);
  // Restores a valid size, so that the refusal below can come only from the released handle.
  s.size = sizeof s;
  EXPECT_EQ(kavlith_ws_sdk_get_stats(c, &s), KAVLITH_WS_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(kavlith_ws_sdk_read(c, frames, sizeof frames[0], 2, 0, 0, &n),
            KAVLITH_WS_SDK_INVALID_ARGUMENT);
  int foreign = 0;
  EXPECT_EQ(kavlith_ws_sdk_get_stats(&foreign, &s), KAVLITH_WS_SDK_INVALID_ARGUMENT);
}

// ---- frames -----------------------------------------------------------------------------------

class EachConvention : public ::testing::TestWithParam<std::int32_t> {};

// Two clients with different conventions on one server, beside a kavlith_ws_sdk_new client
// whose process-wide setting is another one again: each converts with its own.
TEST_P(EachConvention, ClientsConvertWithTheirOwnSettingsAndLeaveTheProcessWideOnesAlone) {
  const std::int32_t mine = GetParam();
  // The three conventions always differ: mine = 4 gives 5 here and 0 for the legacy client, mine =
  // 5 gives 0 and 1. A setting leaking from one client to another would change a result.
  const std::int32_t other = (mine + 1) % 6;
  LoopbackServer server;
  void* legacy = kavlith_ws_sdk_new((mine + 2) % 6, 0);
  ASSERT_NE(legacy, nullptr);
  {
    Opened a(options_with(mine, 16), server);
    Opened b(options_with(other, 16), server);
    ASSERT_EQ(kavlith_ws_sdk_open(legacy, server.port(), "l", 1, 0), KAVLITH_WS_SDK_OK);
    // The broadcast must find all three clients connected, so each one's hello is awaited first.
    server.wait_for_hellos(3);
    const std::int64_t stamp = wall_ms();
    server.broadcast(frame_payload(stamp));
    // The legacy client has no queue to wait on, so its last message is polled; the other two wait
    // inside the read.
    ASSERT_TRUE(wait_until([&] {
      QuatMsg m;
      return kavlith_ws_sdk_get_last_msg(legacy, &m) == KAVLITH_WS_SDK_OK;
    }));
    for (auto* c : {a.client, b.client}) {
      kavlith_ws_sdk_frame f;
      std::size_t n = 0;
      ASSERT_EQ(kavlith_ws_sdk_read(c, &f, sizeof f, 1, 1, 10000, &n), KAVLITH_WS_SDK_OK);
      ASSERT_EQ(n, 1u);
      const std::int32_t convention = c == a.client ? mine : other;
      float rotvecs[72], quat[96], trans[3];
      for (int i = 0; i < 72; ++i) rotvecs[i] = rotvec(i);
      // The expected pose comes from the same inputs as the payload, and memcmp allows no rounding
      // difference at all.
      kavlith::convert_pose(kTrans, rotvecs, convention, false, quat, trans);
      EXPECT_EQ(std::memcmp(f.trans, trans, sizeof trans), 0) << "convention " << convention;
      EXPECT_EQ(std::memcmp(f.quat, quat, sizeof quat), 0) << "convention " << convention;
      EXPECT_EQ(f.timestamp, static_cast<std::uint64_t>(stamp));
      // Sequence numbers belong to the client: both see 1 for the same broadcast frame.
      EXPECT_EQ(f.sequence, 1u);
      EXPECT_EQ(f.contact_index, -1);
      // Read as a QuatMsg, the frame is the same record.
      const QuatMsg* as_msg = reinterpret_cast<const QuatMsg*>(&f);
      EXPECT_EQ(std::memcmp(as_msg->quat, quat, sizeof quat), 0);
      // Receive times share the clock of kavlith_ws_sdk_now_ns, so none can lie after the present.
      EXPECT_LE(f.received_ns, kavlith_ws_sdk_now_ns());
    }
    QuatMsg legacy_msg;
    ASSERT_EQ(kavlith_ws_sdk_get_last_msg(legacy, &legacy_msg), KAVLITH_WS_SDK_OK);
    float rotvecs[72], quat[96], trans[3];
    for (int i = 0; i < 72; ++i) rotvecs[i] = rotvec(i);
    // Checked while the other two clients are still alive: creating them must not have changed the
    // process-wide convention.
    kavlith::convert_pose(kTrans, rotvecs, (mine + 2) % 6, false, quat, trans);
    EXPECT_EQ(std::memcmp(legacy_msg.quat, quat, sizeof quat), 0);
    kavlith_ws_sdk_close(legacy);
  }
  kavlith_ws_sdk_release(legacy);
}

INSTANTIATE_TEST_SUITE_P(CApiClient, EachConvention, ::testing::Range(0, 6));

TEST(CApiClient, ReadWaitsForTheBatchAndNeverWritesPastTheArray) {
  LoopbackServer server;
  // A queue of 64 holds all eight frames, so none is dropped and the sequence numbers stay
  // contiguous across both reads.
  Opened c(options_with(0, 64), server);
  const std::int64_t start = wall_ms();
  std::thread sender([&] {
    for (int i = 0; i < 8; ++i) {
      // Sleeping before each send puts the fifth frame at least 50 ms away, so the read normally
      // starts short of its minimum and has to wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      server.send(frame_payload(start + i));
    }
  });
  // Room for 6, with a guard frame after them that must stay untouched.
  kavlith_ws_sdk_frame frames[7];
  // A fill pattern instead of zeros, so that a stray write of zeros into the guard frame would
  // show as well.
  std::memset(frames, 0x5c, sizeof frames);
  const kavlith_ws_sdk_frame guard = frames[6];
  std::size_t first = 0;
  // Room for 6, a minimum of 5 and at most 10 seconds. The read may return 5 or 6 frames,
  // depending on whether the sixth arrived before it collected them.
  ASSERT_EQ(kavlith_ws_sdk_read(c.client, frames, sizeof frames[0], 6, 5, 10000, &first),
            KAVLITH_WS_SDK_OK);
  EXPECT_GE(first, 5u);
  EXPECT_LE(first, 6u);
  for (std::size_t i = 0; i < first; ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].timestamp, static_cast<std::uint64_t>(start + static_cast<int>(i)));
    if (i > 0) {
      EXPECT_GE(frames[i].received_ns, frames[i - 1].received_ns);
    }
  }
  EXPECT_EQ(std::memcmp(&frames[6], &guard, sizeof guard), 0);
  sender.join();
  // The next read does not wait, so all eight frames must have come in before it.
  ASSERT_TRUE(wait_until([&] { return stats_of(c.client).received == 8; }));

  // A caller compiled with a larger (newer) frame: the library's fields, then zeros, at the
  // caller's stride.
  struct Newer {
    kavlith_ws_sdk_frame known;
    std::uint64_t later_field;
  } newer[3];
  std::memset(newer, 0x5c, sizeof newer);
  std::size_t n = 0;
  ASSERT_EQ(kavlith_ws_sdk_read(c.client, &newer[0].known, sizeof(Newer), 3, 0, 0, &n),
            KAVLITH_WS_SDK_OK);
  // With first = 5 three frames are left and all fit; with first = 6 only two are left.
  ASSERT_EQ(n, std::min<std::size_t>(3, 8 - first));
  for (std::size_t i = 0; i < n; ++i) {
    // The memset left 0x5c here, so zero proves that the library cleared the part of each element
    // it does not know.
    EXPECT_EQ(newer[i].later_field, 0u);
    // Carries on where the first read ended: after 5 frames the next sequences are 6, 7 and 8,
    // stamped start + 5 to start + 7.
    EXPECT_EQ(newer[i].known.sequence, first + i + 1);
    EXPECT_EQ(newer[i].known.timestamp, static_cast<std::uint64_t>(start) + first + i);
  }
}

TEST(CApiClient, ReadTimesOutWithWhatCameAndDoesNotWaitWithoutAConnection) {
  LoopbackServer server;
  kavlith_ws_sdk_options o = options_with(0, 8);
  kavlith_ws_sdk_client* idle = nullptr;
  ASSERT_EQ(kavlith_ws_sdk_create(&o, &idle), KAVLITH_WS_SDK_OK);
  kavlith_ws_sdk_frame f[4];
  std::size_t n = 99;
  // Not connected: returns at once, even with no limit.
  auto t0 = Clock::now();
  ASSERT_EQ(kavlith_ws_sdk_read(idle, f, sizeof f[0], 4, 4, -1, &n), KAVLITH_WS_SDK_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  kavlith_ws_sdk_release(idle);

  Opened c(o, server);
  server.send(frame_payload(wall_ms()));
  // The frame must be queued before the clock starts, so that the time measured is only the wait
  // for the two that never come.
  ASSERT_TRUE(wait_until([&] { return stats_of(c.client).queued == 1; }));
  t0 = Clock::now();
  ASSERT_EQ(kavlith_ws_sdk_read(c.client, f, sizeof f[0], 4, 3, 150, &n), KAVLITH_WS_SDK_OK);
  EXPECT_EQ(n, 1u);  // the one that came
  // Ten milliseconds under the timeout, as slack for timer granularity.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(140));
}

enum class Ender { kClose, kRelease, kServerClose };

class ReadWithoutLimit : public ::testing::TestWithParam<Ender> {};

TEST_P(ReadWithoutLimit, EndsWhenTheClientOrItsConnectionEnds) {
  LoopbackServer server;
  kavlith_ws_sdk_options o = options_with(0, 8);
  kavlith_ws_sdk_client* c = nullptr;
  ASSERT_EQ(kavlith_ws_sdk_create(&o, &c), KAVLITH_WS_SDK_OK);
  ASSERT_EQ(kavlith_ws_sdk_open(c, server.port(), "c", 1, 0), KAVLITH_WS_SDK_OK);
  server.wait_for_hellos(1);
  // Captures c by value, because the release case below sets the outer variable to null while the
  // read may still be running.
  auto reading = std::async(std::launch::async, [c] {
    kavlith_ws_sdk_frame f[4];
    std::size_t n = 99;
    const std::int32_t rc = kavlith_ws_sdk_read(c, f, sizeof f[0], 4, 4, -1, &n);
    return std::make_pair(rc, n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the read is waiting
  // Proves that the read is really blocked; had it returned already, the ending tested below would
  // show nothing.
  ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  switch (GetParam()) {
    case Ender::kClose:
      kavlith_ws_sdk_close(c);
      break;
    case Ender::kRelease:
      kavlith_ws_sdk_release(c);  // waits for the read, which it wakes
      // The release at the end of the test runs in every case; null keeps it from naming this
      // client again.
      c = nullptr;
      break;
    case Ender::kServerClose:
      server.close_latest();
      break;
  }
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [rc, n] = reading.get();
  // A connection that ends is no error for a read: it reports OK with the frames it has, here
  // none, and overwrites the 99.
  EXPECT_EQ(rc, KAVLITH_WS_SDK_OK);
  EXPECT_EQ(n, 0u);
  kavlith_ws_sdk_release(c);
}

INSTANTIATE_TEST_SUITE_P(CApiClient, ReadWithoutLimit,
                         ::testing::Values(Ender::kClose, Ender::kRelease, Ender::kServerClose),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ender::kClose:
                               return std::string("close");
                             case Ender::kRelease:
                               return std::string("release");
                             case Ender::kServerClose:
                               return std::string("server_close");
                           }
                           return std::string("?");
                         });

// ---- statistics -------------------------------------------------------------------------------

TEST(CApiClient, StatisticsCountDropsAndTimingAndFitOlderCallers) {
  LoopbackServer server;
  Opened c(options_with(0, 4), server);
  kavlith_ws_sdk_stats before = stats_of(c.client);
  EXPECT_EQ(before.received, 0u);
  // NaN stands for "not measured yet", which a zero would not tell apart from a real age or
  // latency.
  EXPECT_TRUE(std::isnan(before.latest_age_s));
  EXPECT_TRUE(std::isnan(before.latency_p50_s));
  // options_with leaves this field alone, so 10 seconds is the default from
  // kavlith_ws_sdk_options_init.
  EXPECT_EQ(before.latency_window_s, 10.0);

  // 40 frames 5 ms apart by their stamps, sent as they are due: four stay queued, the rest
  // are dropped oldest first.
  const std::int64_t start = wall_ms();
  for (int i = 0; i < 40; ++i) {
    // The stamps advance by exactly 5 ms even when the sleep overruns: the last is start + 195
    // whatever the real pace.
    server.send(frame_payload(start + 5 * i));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Nothing reads meanwhile, so once all 40 are in the counts are final: 4 queued and 40 - 4 = 36
  // dropped.
  ASSERT_TRUE(wait_until([&] { return stats_of(c.client).received == 40; }));
  const kavlith_ws_sdk_stats s = stats_of(c.client);
  EXPECT_EQ(s.queued, 4u);
  EXPECT_EQ(s.dropped, 36u);
  EXPECT_GE(s.latest_age_s, 0.0);
  EXPECT_EQ(s.missing_frames, 0u);
  EXPECT_FALSE(std::isnan(s.clock_offset_s));
  EXPECT_LT(std::fabs(s.clock_offset_s), 1.0);  // the stamps are this machine's wall clock
  EXPECT_GT(s.latency_samples, 0u);
  EXPECT_FALSE(std::isnan(s.latency_p99_s));
  EXPECT_GE(s.latency_p99_s, s.latency_p50_s);
  kavlith_ws_sdk_frame f[4];
  std::size_t n = 0;
  ASSERT_EQ(kavlith_ws_sdk_read(c.client, f, sizeof f[0], 4, 0, 0, &n), KAVLITH_WS_SDK_OK);
  ASSERT_EQ(n, 4u);
  // Sequence numbers count dropped frames too, so the oldest one kept is 40 - 4 + 1 = 37.
  EXPECT_EQ(f[0].sequence, 37u);  // the newest four

  // A caller compiled against the first version, whose struct ends at reordered: filled up to
  // there, nothing written beyond.
  struct {
    kavlith_ws_sdk_stats s;
    unsigned char after[16];
  } older;
  std::memset(&older, 0x5c, sizeof older);
  // Computed from the field's position, so it still marks the end of reordered when fields are
  // added behind it.
  older.s.size = offsetof(kavlith_ws_sdk_stats, reordered) + sizeof(uint64_t);
  ASSERT_EQ(kavlith_ws_sdk_get_stats(c.client, &older.s), KAVLITH_WS_SDK_OK);
  EXPECT_EQ(older.s.received, 40u);
  for (unsigned char b : older.after) EXPECT_EQ(b, 0x5c);
}

TEST(CApiClient, LegacyClientsHaveStatisticsAndNoQueue) {
  LoopbackServer server;
  void* h = kavlith_ws_sdk_new(0, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kavlith_ws_sdk_open(h, server.port(), "l", 1, 0), KAVLITH_WS_SDK_OK);
  server.wait_for_hellos(1);
  server.send(frame_payload(wall_ms()));
  // Once the frame is counted as received, an empty read can no longer mean that it was still on
  // its way.
  ASSERT_TRUE(wait_until([&] { return stats_of(h).received == 1; }));
  kavlith_ws_sdk_frame f;
  std::size_t n = 99;
  const auto t0 = Clock::now();
  // No time limit and a minimum of one: if the read waited for a client without a queue, it would
  // hang here.
  ASSERT_EQ(kavlith_ws_sdk_read(h, &f, sizeof f, 1, 1, -1, &n), KAVLITH_WS_SDK_OK);
  EXPECT_EQ(n, 0u);  // nothing queued, and no wait for what never would be
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // A frame that was never meant for a queue does not count as dropped.
  EXPECT_EQ(stats_of(h).dropped, 0u);
  kavlith_ws_sdk_close(h);
  kavlith_ws_sdk_release(h);
}

}  // namespace
