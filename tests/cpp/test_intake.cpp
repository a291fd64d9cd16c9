/*
 * Feeds serialized ToUnity frames to decode_frame and checks the accept or reject result, the
 * fields of the resulting PoseMsg and the state of the envelope afterwards. Frames come either
 * from the generated classes through make_envelope and serialize, or from small wire-format
 * helpers that build byte layouts by hand. The tests go through the fixture's decode, which fills
 * the output with a known byte pattern first, so a rejected frame can be shown to have written
 * nothing. One envelope object is shared by the decode calls within a test, so data left over from
 * one message would show in the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "bidirect_msg.pb.h"
#include "frame_intake.hpp"

namespace {

using kavlith::WebsocketClient;
using net::web_socket::ToUnity;
using PoseMsg = WebsocketClient::PoseMsg;

// Distinct values per element, so an off-by-one in the copy shows.
std::vector<float> ramp(int n, float start) {
  // A shorter ramp is a prefix of a longer one with the same start, so tests with surplus or split
  // elements can compare against ramp(3, 1.0f) and ramp(72, -0.5f) without building other
  // expectations.
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start + 0.01f * static_cast<float>(i);
  return v;
}

// Describes one frame to build. The defaults are the smallest shape the decoder accepts: 3
// translations, 72 rotations, no contact info. The left and right flags have no effect unless
// with_contact is set.
struct EnvelopeShape {
  int trans_count = 3;
  int pose_count = 72;
  std::int64_t timestamp = 0;
  bool with_contact = false;
  std::vector<bool> left;
  std::vector<bool> right;
};

ToUnity make_envelope(const EnvelopeShape& s) {
  ToUnity env;
  env.set_timestamp(s.timestamp);
  auto* cap = env.mutable_hardware_capture_info();
  auto* pose = cap->mutable_pose();
  for (float v : ramp(s.trans_count, 1.0f)) pose->add_trans_xyz(v);
  for (float v : ramp(s.pose_count, -0.5f)) pose->add_smpl_pose_24(v);
  if (s.with_contact) {
    // Calling the mutable accessor marks the submessage as present even when both flag lists are
    // empty, which is how the present_but_empty case differs from absent.
    auto* contact = cap->mutable_contact_info();
    for (bool b : s.left) contact->add_left_foot_contact(b);
    for (bool b : s.right) contact->add_right_foot_contact(b);
  }
  return env;
}

std::string serialize(const ToUnity& env) {
  std::string out;
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(env.SerializeToString(&out));
  return out;
}

// Wire-format helpers for messages the generated serializer would never write.
std::string varint(std::uint64_t v) {
  // Base-128 encoding, lowest seven bits first, with the high bit set on every byte but the last.
  // 300 becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus the continuation bit, then 300 >> 7 is 2. Zero
  // skips the loop and still yields one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The field number sits above the three wire-type bits: field 8 with type 2 gives 8 << 3 | 2 =
// 0x42. Numbers above 15 need a second byte, so field 50 with type 0 (400) is written as 0x90
// 0x03.
std::string tag(int field, int wire_type) {
  return varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire_type));
}

// Wire type 2 serves nested messages, strings and packed arrays alike, so the same helper builds
// all three here.
std::string length_delimited(int field, const std::string& body) {
  return tag(field, 2) + varint(body.size()) + body;
}

std::string fixed32_float(int field, float v) {
  char raw[4];
  std::memcpy(raw, &v, 4);  // little-endian on every target we build for
  return tag(field, 5) + std::string(raw, 4);
}

// Wraps serialized Pose bytes (and optional ContactInfo bytes) into a ToUnity frame.
std::string wrap_pose(const std::string& pose_bytes, const std::string& contact_bytes = "") {
  // Inside the hardware capture message, field 1 is the pose and field 2 the contact info; the
  // capture itself is field 8 of the envelope. Empty contact bytes leave the field out altogether
  // rather than writing an empty message.
  std::string cap = length_delimited(1, pose_bytes);
  if (!contact_bytes.empty()) cap += length_delimited(2, contact_bytes);
  return length_delimited(8, cap);
}

struct Decoded {
  bool accepted;
  PoseMsg frame;
};

// gtest constructs a new fixture for each test, so the envelope starts empty there and is then
// reused by every decode call the test makes.
class Intake : public ::testing::Test {
 protected:
  // Decodes into a poisoned record and checks that the envelope is empty afterwards.
  Decoded decode(const std::string& payload) {
    Decoded d;
    // Without a known pattern, a field the decoder skipped could hold the right value by chance,
    // and expect_untouched would have nothing to compare with.
    std::memset(&d.frame, 0xAB, sizeof d.frame);
    d.accepted = kavlith::decode_frame(envelope, payload, &d.frame);
    expect_envelope_empty();
    return d;
  }

  // Runs after accepted and rejected messages alike, so the decoder has to clear the envelope on
  // its failure paths too.
  void expect_envelope_empty() {
    EXPECT_EQ(envelope.payload_case(), ToUnity::PAYLOAD_NOT_SET);
    EXPECT_EQ(envelope.timestamp(), 0);
    EXPECT_EQ(envelope.ByteSizeLong(), 0u);
    // Unknown fields too: the lite runtime keeps them as bytes that serialising writes back.
    EXPECT_EQ(envelope.SerializeAsString(), "");
  }

  static void expect_untouched(const PoseMsg& frame) {
    PoseMsg poison;
    std::memset(&poison, 0xAB, sizeof poison);
    EXPECT_EQ(std::memcmp(&frame, &poison, sizeof frame), 0) << "rejected message wrote output";
  }

  // Exact comparison is intended: the floats are expected to arrive bit for bit, with no
  // arithmetic on the way.
  static void expect_ramp_content(const PoseMsg& frame) {
    const auto trans = ramp(3, 1.0f);
    const auto pose = ramp(72, -0.5f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame.trans[i], trans[i]) << i;
    for (int i = 0; i < 72; ++i) EXPECT_EQ(frame.pose[i], pose[i]) << i;
  }

  ToUnity envelope;
};

struct CountCase {
  const char* name;
  int trans_count;
  int pose_count;
  bool accepted;
};

class IntakeCounts : public Intake, public ::testing::WithParamInterface<CountCase> {};

TEST_P(IntakeCounts, NeedsThreeTranslationAnd72RotationValues) {
  const CountCase& c = GetParam();
  EnvelopeShape shape;
  shape.trans_count = c.trans_count;
  shape.pose_count = c.pose_count;
  shape.timestamp = 42;
  const Decoded d = decode(serialize(make_envelope(shape)));
  // Fatal, so the content checks below run only when the outcome matches the branch they belong
  // to.
  ASSERT_EQ(d.accepted, c.accepted);
  if (c.accepted) {
    expect_ramp_content(d.frame);  // surplus elements are ignored
    EXPECT_EQ(d.frame.timestamp, 420000);
    EXPECT_EQ(d.frame.contact_index, -1);
  } else {
    expect_untouched(d.frame);
  }
}

// Counts sit just below, at and above the limits of 3 and 72, plus zero. The rows trans3 and
// pose72 carry the same counts but need different names, since gtest refuses duplicate parameter
// names within a suite.
INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeCounts,
    ::testing::Values(CountCase{"trans2", 2, 72, false}, CountCase{"trans3", 3, 72, true},
                      CountCase{"trans4", 4, 72, true}, CountCase{"trans0", 0, 72, false},
                      CountCase{"pose71", 3, 71, false}, CountCase{"pose72", 3, 72, true},
                      CountCase{"pose75", 3, 75, true}, CountCase{"pose0", 3, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ContactCase {
  const char* name;
  bool with_contact;
  std::vector<bool> left;
  std::vector<bool> right;
  std::int8_t expected;
};

class IntakeContact : public Intake, public ::testing::WithParamInterface<ContactCase> {};

TEST_P(IntakeContact, LastTrueFlagWinsRightAfterLeft) {
  const ContactCase& c = GetParam();
  EnvelopeShape shape;
  shape.with_contact = c.with_contact;
  shape.left = c.left;
  shape.right = c.right;
  const Decoded d = decode(serialize(make_envelope(shape)));
  ASSERT_TRUE(d.accepted);
  EXPECT_EQ(d.frame.contact_index, c.expected);
}

// The index must be below n, as operator[] does no bounds check.
std::vector<bool> one_true_at(std::size_t n, std::size_t at) {
  std::vector<bool> v(n, false);
  v[at] = true;
  return v;
}

const bool F = false;
const bool T = true;

// Right flags start at a fixed 6, whatever the number of left flags: right_only has no left flags
// and its true flag at 2 gives 6 + 2 = 8. A seventh left flag therefore yields the same 6 as the
// first right flag. Indices beyond 127 wrap in the int8: 134 - 256 = -122 and 299 - 256 = 43.
INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeContact,
    ::testing::Values(
        ContactCase{"absent", false, {}, {}, -1},
        ContactCase{"present_but_empty", true, {}, {}, -1},
        ContactCase{"all_false", true, {F, F, F, F, F, F}, {F, F, F, F, F, F}, -1},
        ContactCase{"last_left_wins", true, {F, T, F, F, F, T}, {F, F, F, F, F, F}, 5},
        ContactCase{"right_after_left", true, {F, T, F, F, F, T}, {T, F, F, F, F, F}, 6},
        ContactCase{"right_only", true, {}, {F, F, T, F, F, F}, 8},
        ContactCase{"single_left", true, {T}, {}, 0},
        ContactCase{"seven_left_flags", true, one_true_at(7, 6), {}, 6},
        // Stored as the low eight bits of the index.
        ContactCase{
            "left_index_134", true, one_true_at(135, 134), {}, static_cast<std::int8_t>(-122)},
        ContactCase{"left_index_299", true, one_true_at(300, 299), {}, 43}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimestampCase {
  const char* name;
  std::int64_t envelope;
  std::int64_t expected;
};

class IntakeTimestamp : public Intake, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(IntakeTimestamp, IsMultipliedBy10000Wrapping) {
  const TimestampCase& c = GetParam();
  EnvelopeShape shape;
  shape.timestamp = c.envelope;
  const Decoded d = decode(serialize(make_envelope(shape)));
  ASSERT_TRUE(d.accepted);
  EXPECT_EQ(d.frame.timestamp, c.expected);
}

// Expected values are the product modulo 2^64, read as signed. INT64_MAX is 2^63 - 1, and 2^63 *
// 10000 is a multiple of 2^64, which leaves -10000; for INT64_MIN the same multiple leaves 0.
INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeTimestamp,
    ::testing::Values(TimestampCase{"positive", 123, 1230000},
                      TimestampCase{"negative", -5, -50000}, TimestampCase{"zero", 0, 0},
                      // 922337203685478 * 10000 exceeds 2^63 by 4192.
                      TimestampCase{"wraps_past_max", 922337203685478, INT64_MIN + 4192},
                      TimestampCase{"int64_max", INT64_MAX, -10000},
                      TimestampCase{"int64_min", INT64_MIN, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Intake, CapturePayloadWithFullPoseIsRejected) {
  ToUnity env;
  auto* pose = env.mutable_capture_info()->mutable_pose();
  for (float v : ramp(3, 1.0f)) pose->add_trans_xyz(v);
  for (float v : ramp(72, -0.5f)) pose->add_smpl_pose_24(v);
  // Parsing the bytes separately first shows that they are well formed and hold the other payload
  // kind, so the rejection below can't be put down to a parse error.
  ToUnity check;
  ASSERT_TRUE(check.ParseFromString(serialize(env)));
  ASSERT_EQ(check.payload_case(), ToUnity::kCaptureInfo);
  const Decoded d = decode(serialize(env));
  EXPECT_FALSE(d.accepted);
  expect_untouched(d.frame);
}

TEST_F(Intake, HardwarePayloadWithoutPoseIsRejected) {
  ToUnity env;
  env.mutable_hardware_capture_info()->mutable_contact_info()->add_left_foot_contact(true);
  const Decoded d = decode(serialize(env));
  EXPECT_FALSE(d.accepted);
  expect_untouched(d.frame);
}

TEST_F(Intake, OtherPayloadsAndEmptyOrGarbageBytesAreRejected) {
  ToUnity running;
  running.set_timestamp(7);
  running.mutable_running_info()->set_pose_fps(60);
  // The malformed rows fail for different reasons: 0x0F carries wire type 7, which doesn't exist;
  // 0x42 0x40 announces 64 bytes but one follows; a varint may take at most ten bytes, not eleven;
  // and 100 bytes end inside the 288 bytes of rotation floats.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"running_info", serialize(running)},
      {"empty", std::string()},
      {"invalid_wire_type", std::string("\x0F\x01", 2)},
      {"truncated_length", std::string("\x42\x40\x0A", 3)},
      {"overlong_varint", std::string(11, '\xFF')},
      {"truncated_frame", serialize(make_envelope({})).substr(0, 100)},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    const Decoded d = decode(payload);
    EXPECT_FALSE(d.accepted);
    expect_untouched(d.frame);
  }
}

TEST_F(Intake, EnvelopeTypeAndExtraInfoAreIgnored) {
  ToUnity env = make_envelope({});
  env.set_type(-17);
  // The explicit length is needed because the first byte is zero; built from the bare literal, the
  // string would be empty.
  env.set_extra_info(std::string("\x00\xFF\x01", 3));
  env.mutable_hardware_capture_info()->mutable_hand()->mutable_left()->add_hand19(3.5f);
  const Decoded d = decode(serialize(env));
  ASSERT_TRUE(d.accepted);
  expect_ramp_content(d.frame);
}

TEST_F(Intake, UnpackedRepeatedFieldsDecodeLikePacked) {
  EnvelopeShape shape;
  shape.with_contact = true;
  shape.left = {F, T, F};
  shape.right = {F, F, F, F, T};
  const Decoded packed = decode(serialize(make_envelope(shape)));
  ASSERT_TRUE(packed.accepted);

  // Here each element gets a tag of its own, where the packed form has one tag and one length for
  // the whole array.
  std::string pose;
  for (float v : ramp(3, 1.0f)) pose += fixed32_float(1, v);
  for (float v : ramp(72, -0.5f)) pose += fixed32_float(2, v);
  std::string contact;
  for (bool b : shape.left) contact += tag(1, 0) + varint(b);
  for (bool b : shape.right) contact += tag(2, 0) + varint(b);

  const Decoded unpacked = decode(wrap_pose(pose, contact));
  ASSERT_TRUE(unpacked.accepted);
  EXPECT_EQ(std::memcmp(packed.frame.trans, unpacked.frame.trans, sizeof packed.frame.trans), 0);
  EXPECT_EQ(std::memcmp(packed.frame.pose, unpacked.frame.pose, sizeof packed.frame.pose), 0);
  // The last true right flag is at 4, and 6 + 4 = 10, although only three left flags were sent.
  EXPECT_EQ(unpacked.frame.contact_index, 10);
  EXPECT_EQ(packed.frame.contact_index, 10);
}

TEST_F(Intake, RepeatedChunksAreConcatenatedInWireOrder) {
  // Two translation values packed, the third unpacked; rotations split into two packed chunks.
  std::string two_trans;
  for (float v : ramp(2, 1.0f)) {
    char raw[4];
    std::memcpy(raw, &v, 4);
    two_trans.append(raw, 4);
  }
  const auto rot = ramp(72, -0.5f);
  std::string first_half, second_half;
  for (int i = 0; i < 72; ++i) {
    char raw[4];
    std::memcpy(raw, &rot[i], 4);
    (i < 40 ? first_half : second_half).append(raw, 4);
  }
  // Translations arrive as 2 + 1 and rotations as 40 + 32, so a decoder that kept only the last
  // chunk, or counted a single one, would fail here.
  const std::string pose = length_delimited(1, two_trans) + fixed32_float(1, ramp(3, 1.0f)[2]) +
                           length_delimited(2, first_half) + length_delimited(2, second_half);
  const Decoded d = decode(wrap_pose(pose));
  ASSERT_TRUE(d.accepted);
  expect_ramp_content(d.frame);
}

TEST_F(Intake, UnknownFieldIsSkipped) {
  // Decode also checks that the envelope serializes to nothing, so the skipped field must not
  // linger as stored unknown bytes.
  const std::string good = serialize(make_envelope({}));
  // Field 50 as a varint, before and after the known fields.
  for (const std::string& payload :
       {good + tag(50, 0) + varint(123456), tag(50, 0) + varint(1) + good}) {
    const Decoded d = decode(payload);
    ASSERT_TRUE(d.accepted);
    expect_ramp_content(d.frame);
  }
}

TEST_F(Intake, InvalidUtf8InPoseChoiceRejectsTheWholeFrame) {
  // Held by value, since the envelope it comes from is a temporary that is gone at the end of the
  // statement.
  net::web_socket::Pose p = make_envelope({}).hardware_capture_info().pose();
  std::string pose_bytes;
  ASSERT_TRUE(p.SerializeToString(&pose_bytes));

  // The control case: the same field with valid text is accepted, so the rejection below comes
  // from the byte 0xFF, which never occurs in UTF-8.
  const Decoded valid = decode(wrap_pose(pose_bytes + length_delimited(6, "ok")));
  EXPECT_TRUE(valid.accepted);

  const Decoded invalid = decode(wrap_pose(pose_bytes + length_delimited(6, "\xFF")));
  EXPECT_FALSE(invalid.accepted);
  expect_untouched(invalid.frame);
}

TEST_F(Intake, LastPayloadMemberOnTheWireWins) {
  ToUnity running;
  running.mutable_running_info()->set_pose_fps(30);
  const std::string frame = serialize(make_envelope({}));
  // Serialized messages placed back to back parse as one merged message, and a later oneof member
  // replaces an earlier one. The order of the two parts alone decides the result.
  EXPECT_TRUE(decode(serialize(running) + frame).accepted);
  EXPECT_FALSE(decode(frame + serialize(running)).accepted);
}

TEST_F(Intake, ReusedEnvelopeCarriesNothingIntoTheNextMessage) {
  EnvelopeShape with_flags;
  with_flags.timestamp = 9;
  with_flags.with_contact = true;
  with_flags.left = {T, F, T};
  // This first frame has to be accepted, or there would be no contact flags and timestamp to leak
  // into the second.
  ASSERT_TRUE(decode(serialize(make_envelope(with_flags))).accepted);

  // A following frame without contact info and with timestamp 0 must not inherit either.
  const Decoded d = decode(serialize(make_envelope({})));
  ASSERT_TRUE(d.accepted);
  EXPECT_EQ(d.frame.contact_index, -1);
  EXPECT_EQ(d.frame.timestamp, 0);
}

TEST_F(Intake, NonFiniteValuesArePublishedAsReceived) {
  ToUnity env = make_envelope({});
  auto* pose = env.mutable_hardware_capture_info()->mutable_pose();
  // The first translation and the last rotation value are altered, so both ends of the copied data
  // are covered.
  pose->set_trans_xyz(0, std::numeric_limits<float>::infinity());
  pose->set_smpl_pose_24(71, std::numeric_limits<float>::quiet_NaN());
  const Decoded d = decode(serialize(env));
  ASSERT_TRUE(d.accepted);
  // Checked by class rather than by equality, because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isinf(d.frame.trans[0]));
  EXPECT_TRUE(std::isnan(d.frame.pose[71]));
}

}  // namespace
