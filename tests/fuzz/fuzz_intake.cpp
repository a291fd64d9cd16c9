// libFuzzer target: arbitrary bytes through the road a received message takes inside the
// client: parse into the reused envelope, the frame checks and contact index, the spin-locked
// publish, the frame callback's conversion, and the poller's copy and conversion.
//
// Beyond the sanitizers it checks the intake's promises on every input:
//  - the reused envelope is empty again afterwards;
//  - reusing the envelope changes nothing: a fresh envelope decodes the same bytes alike;
//  - a published frame reaches the callback exactly once and the poller sees the same record,
//    converted to the same bits;
//  - a rejected message causes no callback and leaves the published frame as it was.

#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_intake.hpp"
#include "kavlith_ws_sdk.h"
#include "settings.hpp"

namespace {

using kavlith::WebsocketClient;
using PoseMsg = WebsocketClient::PoseMsg;

// What the SDK hands to users for one raw frame: the callback adapter and the poller both
// fill a QuatMsg this way.
QuatMsg convert(const PoseMsg& raw) {
  QuatMsg out{};
  out.timestamp = static_cast<std::uint64_t>(raw.timestamp / 10000);
  out.contact_index = raw.contact_index;
  kavlith::pose_msg_to_quat_msg(raw, &out.quat[0][0], out.trans);
  return out;
}

bool same_frame(const PoseMsg& a, const PoseMsg& b) {
  // Field by field: the padding after contact_index carries no value. Floats compare as
  // bits so that NaN payloads count as equal to themselves.
  return std::memcmp(a.trans, b.trans, sizeof a.trans) == 0 &&
         std::memcmp(a.pose, b.pose, sizeof a.pose) == 0 && a.contact_index == b.contact_index &&
         a.timestamp == b.timestamp;
}

bool same_quat(const QuatMsg& a, const QuatMsg& b) {
  return std::memcmp(a.trans, b.trans, sizeof a.trans) == 0 &&
         std::memcmp(a.quat, b.quat, sizeof a.quat) == 0 && a.contact_index == b.contact_index &&
         a.timestamp == b.timestamp;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "intake invariant broken: %s\n", what);
    std::abort();
  }
}

// One long-lived client's intake state, kept across inputs as it is across messages.
struct Intake {
  net::web_socket::ToUnity envelope;
  std::atomic<bool> lock{false};
  PoseMsg frame{};
  std::atomic<bool> has_frame{false};
  int callbacks = 0;
  QuatMsg from_callback{};
  PoseMsg seen_by_callback{};
  WebsocketClient::PoseMsgCallback callback = [this](const PoseMsg* raw) {
    ++callbacks;
    seen_by_callback = *raw;
    from_callback = convert(*raw);
  };

  kavlith::PublishedFrame slot() { return {lock, frame, has_frame}; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Strings with invalid UTF-8 make the protobuf runtime log one line per parse; at tens of
  // thousands of inputs a second that would bury the fuzzer's own report.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Intake intake;
  const std::string payload(reinterpret_cast<const char*>(data), size);

  // Vary the process-wide conversion settings with the input, including a type outside 0..5.
  kavlith::coordinate_type.store(static_cast<std::int32_t>(size % 7));
  kavlith::global_rotation.store((size / 7) % 2 == 1);

  PoseMsg before{};
  const bool had_frame = kavlith::read_published_frame(intake.slot(), &before);

  intake.callbacks = 0;
  const bool published =
      kavlith::publish_frame(intake.envelope, payload, intake.slot(), intake.callback);
  check(intake.envelope.ByteSizeLong() == 0, "envelope not empty after the message");

  net::web_socket::ToUnity fresh;
  PoseMsg decoded{};
  const bool fresh_ok = kavlith::decode_frame(fresh, payload, &decoded);
  check(fresh_ok == published, "reused and fresh envelope disagree on acceptance");

  PoseMsg polled{};
  const bool has_now = kavlith::read_published_frame(intake.slot(), &polled);
  if (published) {
    check(intake.callbacks == 1, "published frame did not reach the callback exactly once");
    check(has_now, "published frame not visible to the poller");
    check(same_frame(polled, decoded), "poller copy differs from the decoded frame");
    check(same_frame(intake.seen_by_callback, polled), "callback and poller saw different frames");
    check(same_quat(intake.from_callback, convert(polled)),
          "callback and poller conversions differ");
  } else {
    check(intake.callbacks == 0, "rejected message reached the callback");
    check(has_now == had_frame, "rejected message changed whether a frame is published");
    if (had_frame) check(same_frame(polled, before), "rejected message changed the frame");
  }
  return 0;
}
