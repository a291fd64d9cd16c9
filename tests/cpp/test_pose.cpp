#include <gtest/gtest.h>

#include "pose_convert.hpp"

namespace {

TEST(PoseConvert, ZeroRotationsGiveIdentityQuaternions) {
  const float trans[3] = {1, 2, 3};
  float rot[72] = {};
  float quat[96];
  float out[3];
  for (bool global : {false, true}) {
    kavlith::convert_pose(trans, rot, 0, global, quat, out);
    for (int j = 0; j < 24; ++j) {
      EXPECT_EQ(quat[4 * j + 0], 0.0f);
      EXPECT_EQ(quat[4 * j + 3], 1.0f);
    }
  }
}

}  // namespace
