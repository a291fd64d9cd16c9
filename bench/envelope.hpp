// The frame envelope the benchmarks send and decode: what the capture application sends for one
// body frame (translation, 72 rotation values of a plausible pose, six contact flags per foot and
// the pose's bookkeeping fields).
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "bidirect_msg.pb.h"

namespace kavlith_bench {

inline net::web_socket::ToUnity realistic_envelope_message(std::int64_t timestamp) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> angle(-0.6f, 0.6f);
  net::web_socket::ToUnity env;
  env.set_type(1);
  env.set_timestamp(timestamp);
  auto* cap = env.mutable_hardware_capture_info();
  auto* pose = cap->mutable_pose();
  pose->add_trans_xyz(0.12f);
  pose->add_trans_xyz(0.93f);
  pose->add_trans_xyz(-2.41f);
  for (int i = 0; i < 72; ++i) pose->add_smpl_pose_24(angle(rng));
  pose->set_is_new_track(false);
  pose->set_left_static(true);
  pose->set_choice("smpl");
  pose->set_foot_min_height(0.02f);
  pose->set_img_ts(1712345678.9f);
  auto* contact = cap->mutable_contact_info();
  for (int i = 0; i < 6; ++i) {
    contact->add_left_foot_contact(i == 2);
    contact->add_right_foot_contact(false);
  }
  return env;
}

inline std::string realistic_envelope(std::int64_t timestamp = 1712345678901) {
  return realistic_envelope_message(timestamp).SerializeAsString();
}

}  // namespace kavlith_bench
