#include "websocket_client.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kavlith {
namespace {

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Empties the reused envelope on every way out of the handler, exceptions included, so the
// sub-messages of one frame never linger into the next.
struct ClearOnExit {
  net::web_socket::ToUnity& msg;
  ~ClearOnExit() { msg.Clear(); }
};

}  // namespace

void WebsocketClient::lock_pose() noexcept {
  while (pose_lock.exchange(true)) {
    while (pose_lock.load(std::memory_order_relaxed)) cpu_pause();
  }
}

void WebsocketClient::unlock_pose() noexcept { pose_lock.store(false, std::memory_order_release); }

bool WebsocketClient::get_last_pose_msg(PoseMsg* out) {
  lock_pose();
  const bool has = has_pose_msg.load(std::memory_order_relaxed);
  if (has) *out = pose_msg;
  unlock_pose();
  return has;
}

void WebsocketClient::on_message(websocketpp::connection_hdl, endpoint_type::message_ptr msg) {
  ClearOnExit clear{to_unity_msg};
  if (!to_unity_msg.ParseFromString(msg->get_payload())) return;

  // Wraps modulo 2^64; computed unsigned because signed overflow is undefined.
  const auto timestamp = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(to_unity_msg.timestamp()) * 10000u);

  if (to_unity_msg.payload_case() != net::web_socket::ToUnity::kHardwareCaptureInfo) return;
  const auto& capture = to_unity_msg.hardware_capture_info();
  if (!capture.has_pose()) return;
  const auto& pose = capture.pose();
  if (pose.trans_xyz_size() < 3 || pose.smpl_pose_24_size() < 72) return;

  // The last true flag wins; right-foot flags count from 6 and come after the left foot's.
  int contact = -1;
  const auto& contact_info = capture.contact_info();
  for (int i = 0; i < contact_info.left_foot_contact_size(); ++i) {
    if (contact_info.left_foot_contact(i)) contact = i;
  }
  for (int i = 0; i < contact_info.right_foot_contact_size(); ++i) {
    if (contact_info.right_foot_contact(i)) contact = i + 6;
  }

  const float* trans = pose.trans_xyz().data();
  const float* rotations = pose.smpl_pose_24().data();
  lock_pose();
  pose_msg.timestamp = timestamp;
  for (int i = 0; i < 3; ++i) pose_msg.trans[i] = trans[i];
  for (int i = 0; i < 72; ++i) pose_msg.pose[i] = rotations[i];
  pose_msg.contact_index = static_cast<std::int8_t>(static_cast<std::uint8_t>(contact & 0xFF));
  unlock_pose();
  // Relaxed is enough: a poller reads the flag under pose_lock, after the release above.
  has_pose_msg.store(true, std::memory_order_relaxed);

  // The shared record, not a copy: this thread is its only writer, so it cannot change
  // during the call.
  if (pose_msg_callback) pose_msg_callback(&pose_msg);
}

}  // namespace kavlith
