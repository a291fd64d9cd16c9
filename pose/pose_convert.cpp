#include "pose_convert.hpp"

#include <Eigen/Geometry>

namespace kavlith {
namespace {

// One row per convention: where each output component comes from and whether its sign flips.
// Negation is a plain sign change, so a zero input gives -0.0 where the row negates.
struct Mapping {
  int trans_src[3];
  bool trans_neg[3];
  int quat_src[3];
  bool quat_neg[3];
};

constexpr Mapping kMappings[7] = {
    {{0, 1, 2}, {true, true, false}, {0, 1, 2}, {false, false, false}},
    {{0, 1, 2}, {false, true, false}, {0, 1, 2}, {false, true, true}},
    {{0, 2, 1}, {true, true, true}, {0, 2, 1}, {false, true, false}},
    {{0, 2, 1}, {true, false, false}, {0, 2, 1}, {true, false, false}},
    {{0, 1, 2}, {true, false, true}, {0, 1, 2}, {true, false, true}},
    {{0, 2, 1}, {true, false, true}, {0, 2, 1}, {true, true, true}},
    {{0, 1, 2}, {false, false, false}, {0, 1, 2}, {false, false, false}},  // kSmplAxes
};
static_assert(kSmplAxes == 6, "kMappings' last row is SMPL's own axes");

inline float signed_copy(float v, bool negate) { return negate ? -v : v; }

void convert(const Mapping& m, const float* trans_in, const float* rotvecs, bool global_rotation,
             float* quat_out, float* trans_out) noexcept {
  for (int i = 0; i < 3; ++i) {
    trans_out[i] = signed_copy(trans_in[m.trans_src[i]], m.trans_neg[i]);
  }

  // Unmapped quaternions, so children always chain on the parent's own frame.
  Eigen::Quaternionf chain[kSmplJoints];

  for (int j = 0; j < kSmplJoints; ++j) {
    const Eigen::Vector3f r(rotvecs[3 * j], rotvecs[3 * j + 1], rotvecs[3 * j + 2]);
    Eigen::AngleAxisf aa(r.norm(), r.squaredNorm() > 0.0f ? Eigen::Vector3f(r / r.norm()) : r);

    if (global_rotation && j != 0) {
      const Eigen::Quaternionf local(aa);
      // Parent on the left: the joint's own rotation acts first, the parent's global second.
      // The round trip through angle-axis renormalises and puts w into the half-space w >= 0.
      aa = chain[kSmplParents[j]] * local;
    }

    const Eigen::Quaternionf q(aa);
    chain[j] = q;

    const float v[3] = {q.x(), q.y(), q.z()};
    float* out = quat_out + 4 * j;
    for (int i = 0; i < 3; ++i) {
      out[i] = signed_copy(v[m.quat_src[i]], m.quat_neg[i]);
    }
    out[3] = q.w();
  }
}

}  // namespace

void convert_pose(const float* trans_in, const float* rotvecs, std::int32_t coordinate_type,
                  bool global_rotation, float* quat_out, float* trans_out) noexcept {
  const Mapping& m =
      kMappings[(coordinate_type >= 1 && coordinate_type <= 5) ? coordinate_type : 0];
  convert(m, trans_in, rotvecs, global_rotation, quat_out, trans_out);
}

void convert_pose_to(const float* trans_in, const float* rotvecs, std::int32_t coordinate_type,
                     bool global_rotation, float* quat_out, float* trans_out) noexcept {
  const Mapping& m =
      kMappings[(coordinate_type >= 1 && coordinate_type <= kSmplAxes) ? coordinate_type : 0];
  convert(m, trans_in, rotvecs, global_rotation, quat_out, trans_out);
}

}  // namespace kavlith
