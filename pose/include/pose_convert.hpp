#pragma once

#include <array>
#include <cstdint>

namespace kavlith {

/// Parent of each SMPL joint; every parent index is lower than its child's, so one pass in
/// index order sees each parent before its children. The root's -1 is never used as an index.
inline constexpr std::array<std::int32_t, 24> kSmplParents = {
    -1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21};

/// Number of SMPL joints in one frame.
inline constexpr int kSmplJoints = 24;

/// The convention number of SMPL's own axes: the translation as received and the quaternions
/// of convention 0 (which leaves them unchanged). Only clients with their own settings offer
/// it; convert_pose itself keeps converting every number outside 1..5 as convention 0.
inline constexpr std::int32_t kSmplAxes = 6;

/**
 * @brief Converts one SMPL frame into quaternions in one of six coordinate conventions.
 * @param trans_in        root translation x, y, z as received
 * @param rotvecs         24 axis-angle vectors, joint 0 first, three floats each
 * @param coordinate_type output convention 1..5; every other value selects convention 0
 * @param global_rotation accumulate each joint's rotation along kSmplParents
 * @param quat_out        96 floats: one x, y, z, w quaternion per joint
 * @param trans_out       3 floats: the mapped translation
 * @remark Stateless and reentrant; allocates nothing. All arithmetic is single precision.
 */
void convert_pose(const float* trans_in, const float* rotvecs, std::int32_t coordinate_type,
                  bool global_rotation, float* quat_out, float* trans_out) noexcept;

/// As convert_pose, with kSmplAxes also selecting SMPL's own axes.
void convert_pose_to(const float* trans_in, const float* rotvecs, std::int32_t coordinate_type,
                     bool global_rotation, float* quat_out, float* trans_out) noexcept;

}  // namespace kavlith
