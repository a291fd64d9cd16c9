#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "pose_convert.hpp"
#include "settings.hpp"

// Heap allocation counting. The test binary is linked with --wrap for the C allocator, so
// every malloc family call made from code linked into it (Eigen's aligned allocator included)
// lands here; operator new is replaced so allocations made inside libstdc++ count as well.
namespace {
#ifdef _WIN32
// mingw-w64 emulates thread_local with storage it gets from malloc, which would recurse into the
// wrapper; the tests that count run on one thread.
long heap_allocations = 0;
#else
thread_local long heap_allocations = 0;
#endif
}  // namespace

extern "C" {
void* __real_malloc(std::size_t n);
void* __real_calloc(std::size_t n, std::size_t size);
void* __real_realloc(void* p, std::size_t n);
#ifndef _WIN32
int __real_posix_memalign(void** p, std::size_t align, std::size_t n);
void* __real_aligned_alloc(std::size_t align, std::size_t n);
#endif

void* __wrap_malloc(std::size_t n) {
  ++heap_allocations;
  return __real_malloc(n);
}
void* __wrap_calloc(std::size_t n, std::size_t size) {
  ++heap_allocations;
  return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, std::size_t n) {
  ++heap_allocations;
  return __real_realloc(p, n);
}
// The C runtime on Windows has neither; aligned allocations go through _aligned_malloc below.
#ifndef _WIN32
int __wrap_posix_memalign(void** p, std::size_t align, std::size_t n) {
  ++heap_allocations;
  return __real_posix_memalign(p, align, n);
}
void* __wrap_aligned_alloc(std::size_t align, std::size_t n) {
  ++heap_allocations;
  return __real_aligned_alloc(align, n);
}
#endif
}  // extern "C"

// These replacements are the allocator's own pair; the pointers they free came from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#ifdef _WIN32
// Memory from _aligned_malloc must go back through _aligned_free, not free.
void* operator new(std::size_t n, std::align_val_t align) {
  ++heap_allocations;
  if (void* p = _aligned_malloc(n ? n : 1, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
#else
void* operator new(std::size_t n, std::align_val_t align) {
  void* p = nullptr;
  const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (posix_memalign(&p, a, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kHalfSqrt2 = 0.70710678f;
// A few single-precision rounding steps on values of magnitude 1.
constexpr float kTol = 2e-6f;

using Quat = std::array<float, 4>;

struct Frame {
  float trans[3] = {0, 0, 0};
  float rot[72] = {};

  void set_joint(int j, float x, float y, float z) {
    rot[3 * j] = x;
    rot[3 * j + 1] = y;
    rot[3 * j + 2] = z;
  }
};

struct Output {
  float quat[96];
  float trans[3];

  Quat q(int j) const { return {quat[4 * j], quat[4 * j + 1], quat[4 * j + 2], quat[4 * j + 3]}; }
};

Output convert(const Frame& f, std::int32_t coordinate_type, bool global) {
  Output out;
  // Poison the output so a component the converter forgets to write cannot pass.
  std::memset(&out, 0x7F, sizeof out);
  kavlith::convert_pose(f.trans, f.rot, coordinate_type, global, out.quat, out.trans);
  return out;
}

bool is_descendant_of(int joint, int ancestor) {
  for (int p = kavlith::kSmplParents[joint]; p >= 0; p = kavlith::kSmplParents[p]) {
    if (p == ancestor) return true;
  }
  return false;
}

#define EXPECT_QUAT_NEAR(actual, ex, ey, ez, ew) \
  do {                                           \
    const Quat q_ = (actual);                    \
    EXPECT_NEAR(q_[0], (ex), kTol) << "x";       \
    EXPECT_NEAR(q_[1], (ey), kTol) << "y";       \
    EXPECT_NEAR(q_[2], (ez), kTol) << "z";       \
    EXPECT_NEAR(q_[3], (ew), kTol) << "w";       \
  } while (0)

TEST(SmplParents, EveryParentPrecedesItsJoint) {
  EXPECT_EQ(kavlith::kSmplParents[0], -1);
  for (int j = 1; j < kavlith::kSmplJoints; ++j) {
    EXPECT_GE(kavlith::kSmplParents[j], 0) << j;
    EXPECT_LT(kavlith::kSmplParents[j], j) << j;
  }
  const std::array<std::int32_t, 24> expected = {-1, 0, 0, 0,  1,  2,  3,  4,  5,  6,  7,  8,
                                                 9,  9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21};
  EXPECT_EQ(kavlith::kSmplParents, expected);
}

TEST(PoseConvert, ZeroRotationsGiveExactIdentityInBothModes) {
  const Frame f;
  for (bool global : {false, true}) {
    const Output out = convert(f, 0, global);
    for (int j = 0; j < 24; ++j) {
      const Quat q = out.q(j);
      EXPECT_EQ(q, (Quat{0.0f, 0.0f, 0.0f, 1.0f})) << "joint " << j << " global " << global;
    }
  }
}

// Root turned a quarter about z, joint 3 (child of the root) a quarter about x.
TEST(PoseConvert, QuarterTurnsChainWithParentOnTheLeft) {
  Frame f;
  f.set_joint(0, 0, 0, static_cast<float>(kPi / 2));
  f.set_joint(3, static_cast<float>(kPi / 2), 0, 0);

  const Output local = convert(f, 0, false);
  EXPECT_QUAT_NEAR(local.q(0), 0, 0, kHalfSqrt2, kHalfSqrt2);
  EXPECT_QUAT_NEAR(local.q(3), kHalfSqrt2, 0, 0, kHalfSqrt2);

  const Output global = convert(f, 0, true);
  EXPECT_QUAT_NEAR(global.q(0), 0, 0, kHalfSqrt2, kHalfSqrt2);
  // The product in the other order would give (0.5, -0.5, 0.5, 0.5).
  EXPECT_QUAT_NEAR(global.q(3), 0.5f, 0.5f, 0.5f, 0.5f);
  // Joint 3's children inherit the accumulated rotation; the root's other children only the
  // root's.
  EXPECT_QUAT_NEAR(global.q(6), 0.5f, 0.5f, 0.5f, 0.5f);
  EXPECT_QUAT_NEAR(global.q(15), 0.5f, 0.5f, 0.5f, 0.5f);
  EXPECT_QUAT_NEAR(global.q(1), 0, 0, kHalfSqrt2, kHalfSqrt2);
  EXPECT_QUAT_NEAR(global.q(2), 0, 0, kHalfSqrt2, kHalfSqrt2);
}

TEST(PoseConvert, RootHalfTurnKeepsTinyNegativeW) {
  Frame f;
  const float pi_f = static_cast<float>(kPi);
  f.set_joint(0, pi_f, 0, 0);
  // cos of the single-precision half angle: pi_f / 2 lies just above pi / 2.
  const float root_w = std::cos(pi_f * 0.5f);
  ASSERT_LT(root_w, 0.0f);
  ASSERT_GT(root_w, -1e-7f);

  const Output local = convert(f, 0, false);
  EXPECT_EQ(local.q(0), (Quat{1.0f, 0.0f, 0.0f, root_w}));
  for (int j = 1; j < 24; ++j) {
    EXPECT_EQ(local.q(j), (Quat{0.0f, 0.0f, 0.0f, 1.0f})) << j;
  }

  const Output global = convert(f, 0, true);
  EXPECT_EQ(global.q(0), (Quat{1.0f, 0.0f, 0.0f, root_w}));
  // Every other joint descends from the root: the same rotation with all signs flipped, so
  // that w >= 0.
  for (int j = 1; j < 24; ++j) {
    const Quat q = global.q(j);
    EXPECT_EQ(q[0], -1.0f) << j;
    EXPECT_EQ(q[1], 0.0f) << j;
    EXPECT_EQ(q[2], 0.0f) << j;
    EXPECT_GT(q[3], 0.0f) << j;
    EXPECT_LT(q[3], 1e-6f) << j;
  }
}

TEST(PoseConvert, RootThreeQuarterTurnKeepsNegativeWOnlyAtTheRoot) {
  Frame f;
  f.set_joint(0, 0, 0, static_cast<float>(3 * kPi / 2));
  for (bool global : {false, true}) {
    const Output out = convert(f, 0, global);
    EXPECT_QUAT_NEAR(out.q(0), 0, 0, kHalfSqrt2, -kHalfSqrt2);
  }
  const Output global = convert(f, 0, true);
  for (int j = 1; j < 24; ++j) {
    SCOPED_TRACE(j);
    EXPECT_QUAT_NEAR(global.q(j), 0, 0, -kHalfSqrt2, kHalfSqrt2);
  }
}

// Two turns about z whose Hamilton product cancels the vector part exactly (checked below with
// the same arithmetic): the chained joint must come out as the exact identity.
struct ZeroVectorCase {
  const char* name;
  float root_angle;
  float child_angle;
  bool w_negative;
};

class ChainedZeroVector : public ::testing::TestWithParam<ZeroVectorCase> {};

TEST_P(ChainedZeroVector, GivesExactIdentity) {
  const ZeroVectorCase& c = GetParam();
  const Eigen::Vector3f z(0, 0, 1);
  const Eigen::Quaternionf g = Eigen::Quaternionf(Eigen::AngleAxisf(c.root_angle, z)) *
                               Eigen::Quaternionf(Eigen::AngleAxisf(c.child_angle, z));
  ASSERT_EQ(g.vec().squaredNorm(), 0.0f) << "fixture no longer cancels exactly";
  ASSERT_EQ(g.w() < 0, c.w_negative);

  Frame f;
  f.set_joint(0, 0, 0, c.root_angle);
  f.set_joint(1, 0, 0, c.child_angle);
  const Output out = convert(f, 0, true);
  for (int j : {1, 4, 7, 10}) {  // joint 1 and its chain down the leg
    const Quat q = out.q(j);
    EXPECT_EQ(q, (Quat{0.0f, 0.0f, 0.0f, 1.0f})) << j;
    EXPECT_FALSE(std::signbit(q[0])) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PoseConvert, ChainedZeroVector,
    ::testing::Values(ZeroVectorCase{"inverse_pair", 0.75f, -0.75f, false},
                      // Root 0.85 rad and child about 2 pi - 0.85: a full turn, w = -1.
                      ZeroVectorCase{"full_turn", 0.849999666f, 5.43318558f, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The stable-norm path: a vector part far below epsilon but not zero keeps its direction.
TEST(PoseConvert, TinyVectorPartAfterChainingIsKeptWithPositiveW) {
  const float pi_f = static_cast<float>(kPi);
  Frame f;
  f.set_joint(0, 0, 0, pi_f);
  f.set_joint(1, 0, 0, pi_f);  // together a full turn with w near -1
  const Output out = convert(f, 0, true);
  const Quat q = out.q(1);
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_EQ(q[1], 0.0f);
  EXPECT_NE(q[2], 0.0f);
  EXPECT_LT(std::fabs(q[2]), 1e-6f);
  EXPECT_EQ(q[3], 1.0f);
}

TEST(PoseConvert, GlobalOffKeepsJointsIndependent) {
  Frame a;
  a.set_joint(5, 0.3f, -0.2f, 0.9f);
  Frame b = a;
  b.set_joint(2, 1.1f, 0.4f, -0.7f);  // joint 5's parent
  b.set_joint(0, -2.0f, 0.1f, 0.5f);
  const Output oa = convert(a, 0, false);
  const Output ob = convert(b, 0, false);
  EXPECT_EQ(oa.q(5), ob.q(5));
  EXPECT_NE(oa.q(2), ob.q(2));
}

TEST(PoseConvert, NanPropagatesToTheJointAndItsDescendantsOnly) {
  Frame f;
  f.set_joint(1, std::numeric_limits<float>::quiet_NaN(), 0, 0);
  const Output out = convert(f, 0, true);
  for (int j = 0; j < 24; ++j) {
    const bool tainted = j == 1 || is_descendant_of(j, 1);
    EXPECT_EQ(std::isnan(out.q(j)[3]), tainted) << j;
  }
}

// The quaternion whose vector part is (0.1, 0.2, 0.3), as a rotation vector.
Frame frame_with_quaternion_0123(int joint) {
  const double vx = 0.1, vy = 0.2, vz = 0.3;
  const double s = std::sqrt(vx * vx + vy * vy + vz * vz);
  const double angle = 2 * std::asin(s);
  Frame f;
  f.trans[0] = 1;
  f.trans[1] = 2;
  f.trans[2] = 3;
  f.set_joint(joint, static_cast<float>(vx / s * angle), static_cast<float>(vy / s * angle),
              static_cast<float>(vz / s * angle));
  return f;
}

struct ConventionCase {
  std::int32_t type;
  float trans[3];
  float quat[3];                // x, y, z for input (0.1, 0.2, 0.3, w)
  bool zero_trans_negative[3];  // sign bits of a zero translation
  bool identity_negative[3];    // sign bits of the identity's x, y, z
};

class Conventions : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(Conventions, MapTranslationAndQuaternion) {
  const ConventionCase& c = GetParam();
  const Frame f = frame_with_quaternion_0123(0);
  const Output out = convert(f, c.type, false);
  const Output base = convert(f, 0, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.trans[i], c.trans[i]) << i;
    EXPECT_NEAR(out.quat[i], c.quat[i], kTol) << i;
  }
  EXPECT_NEAR(base.quat[3], std::sqrt(1.0 - 0.14), kTol);
  // w is never touched.
  EXPECT_EQ(out.quat[3], base.quat[3]);
}

TEST_P(Conventions, NegateZerosToNegativeZero) {
  const ConventionCase& c = GetParam();
  const Output out = convert(Frame{}, c.type, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.trans[i], 0.0f);
    EXPECT_EQ(std::signbit(out.trans[i]), c.zero_trans_negative[i]) << "trans " << i;
  }
  for (int j = 0; j < 24; ++j) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out.q(j)[i], 0.0f);
      EXPECT_EQ(std::signbit(out.q(j)[i]), c.identity_negative[i]) << "joint " << j << " " << i;
    }
    EXPECT_EQ(out.q(j)[3], 1.0f);
    EXPECT_FALSE(std::signbit(out.q(j)[3]));
  }
}

// The chain runs on unmapped quaternions: with accumulation on, every convention's output is
// the convention-0 output mapped component by component.
TEST_P(Conventions, ChainRunsOnUnmappedQuaternions) {
  const ConventionCase& c = GetParam();
  Frame f = frame_with_quaternion_0123(0);
  f.set_joint(3, 0.4f, -0.3f, 0.8f);
  f.set_joint(6, -0.5f, 0.2f, 0.1f);
  const Output base = convert(f, 0, true);
  const Output out = convert(f, c.type, true);
  // Mapping of one component derived from this convention's row on (0.1, 0.2, 0.3).
  const float probe[3] = {0.1f, 0.2f, 0.3f};
  for (int i = 0; i < 3; ++i) {
    int src = 0;
    for (int k = 0; k < 3; ++k) {
      if (std::fabs(std::fabs(c.quat[i]) - probe[k]) < 1e-3f) src = k;
    }
    const bool neg = c.quat[i] < 0;
    for (int j = 0; j < 24; ++j) {
      const float expected = neg ? -base.q(j)[src] : base.q(j)[src];
      EXPECT_EQ(out.q(j)[i], expected) << "joint " << j << " component " << i;
    }
  }
  for (int j = 0; j < 24; ++j) EXPECT_EQ(out.q(j)[3], base.q(j)[3]);
}

INSTANTIATE_TEST_SUITE_P(
    PoseConvert, Conventions,
    ::testing::Values(
        ConventionCase{
            0, {-1, -2, 3}, {0.1f, 0.2f, 0.3f}, {true, true, false}, {false, false, false}},
        ConventionCase{
            1, {1, -2, 3}, {0.1f, -0.2f, -0.3f}, {false, true, false}, {false, true, true}},
        ConventionCase{
            2, {-1, -3, -2}, {0.1f, -0.3f, 0.2f}, {true, true, true}, {false, true, false}},
        ConventionCase{
            3, {-1, 3, 2}, {-0.1f, 0.3f, 0.2f}, {true, false, false}, {true, false, false}},
        ConventionCase{
            4, {-1, 2, -3}, {-0.1f, 0.2f, -0.3f}, {true, false, true}, {true, false, true}},
        ConventionCase{
            5, {-1, 3, -2}, {-0.1f, -0.3f, -0.2f}, {true, false, true}, {true, true, true}}),
    [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(PoseConvert, AllocatesNothing) {
  // The counter must see an allocation made the way Eigen and the standard library make them.
  const long before_probe = heap_allocations;
  void* volatile probe = std::malloc(16);
  int* volatile boxed = new int(1);
  delete boxed;
  std::free(probe);
  ASSERT_EQ(heap_allocations - before_probe, 2) << "allocation counting is not wired up";

  Frame f = frame_with_quaternion_0123(7);
  f.set_joint(0, 3.0f, -1.0f, 0.5f);
  f.set_joint(12, 0.0f, 2.5f, -0.1f);
  kavlith::WebsocketClient::PoseMsg raw{};
  std::memcpy(raw.trans, f.trans, sizeof raw.trans);
  std::memcpy(raw.pose, f.rot, sizeof raw.pose);
  float quat[96];
  float trans[3];
  const long before = heap_allocations;
  for (std::int32_t type = -1; type <= 6; ++type) {
    for (bool global : {false, true}) {
      kavlith::convert_pose(f.trans, f.rot, type, global, quat, trans);
      kavlith::coordinate_type.store(type);
      kavlith::global_rotation.store(global);
      kavlith::pose_msg_to_quat_msg(raw, quat, trans);
    }
  }
  EXPECT_EQ(heap_allocations - before, 0);
  kavlith::coordinate_type.store(0);
  kavlith::global_rotation.store(false);
}

class OutOfRangeConvention : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(OutOfRangeConvention, BehavesExactlyLikeConventionZero) {
  Frame f = frame_with_quaternion_0123(4);
  f.set_joint(0, 0.2f, 0.0f, -1.3f);
  f.set_joint(1, 0.0f, 0.0f, 0.0f);  // zeros, so negative zeros are compared too
  for (bool global : {false, true}) {
    const Output expected = convert(f, 0, global);
    const Output out = convert(f, GetParam(), global);
    EXPECT_EQ(std::memcmp(expected.trans, out.trans, sizeof out.trans), 0) << global;
    EXPECT_EQ(std::memcmp(expected.quat, out.quat, sizeof out.quat), 0) << global;
  }
}

INSTANTIATE_TEST_SUITE_P(PoseConvert, OutOfRangeConvention,
                         ::testing::Values(6, 7, 100, -1, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));

// SMPL's own axes: the translation bit for bit as received (no sign flipped, so no negative
// zero appears), the quaternions those of convention 0, in both rotation modes.
TEST(PoseConvert, SmplAxesKeepTheTranslationAndConventionZerosQuaternions) {
  Frame f = frame_with_quaternion_0123(4);
  f.trans[0] = -0.0f;
  f.trans[1] = 0.0f;
  f.trans[2] = -1.75f;
  f.set_joint(0, 0.2f, 0.0f, -1.3f);
  f.set_joint(9, -0.7f, 0.1f, 0.4f);
  for (bool global : {false, true}) {
    Output out;
    kavlith::convert_pose_to(f.trans, f.rot, kavlith::kSmplAxes, global, out.quat, out.trans);
    const Output zero = convert(f, 0, global);
    EXPECT_EQ(std::memcmp(out.trans, f.trans, sizeof out.trans), 0) << global;
    EXPECT_EQ(std::memcmp(out.quat, zero.quat, sizeof out.quat), 0) << global;
  }
}

// Every other number converts as convert_pose converts it, out-of-range ones as 0 included.
TEST(PoseConvert, ConvertPoseToAgreesWithConvertPoseOutsideSmplAxes) {
  Frame f = frame_with_quaternion_0123(2);
  f.set_joint(0, 0.2f, 0.0f, -1.3f);
  for (std::int32_t type : {-1, 0, 1, 2, 3, 4, 5, 7, std::numeric_limits<std::int32_t>::min()}) {
    for (bool global : {false, true}) {
      Output out;
      kavlith::convert_pose_to(f.trans, f.rot, type, global, out.quat, out.trans);
      const Output expected = convert(f, type, global);
      EXPECT_EQ(std::memcmp(out.trans, expected.trans, sizeof out.trans), 0) << type;
      EXPECT_EQ(std::memcmp(out.quat, expected.quat, sizeof out.quat), 0) << type;
    }
  }
}

}  // namespace
