#include "frame_intake.hpp"

#include <cstring>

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

bool decode_frame(net::web_socket::ToUnity& envelope, const std::string& payload,
                  WebsocketClient::PoseMsg* out) {
  ClearOnExit clear{envelope};
  if (!envelope.ParseFromString(payload)) return false;

  // Wraps modulo 2^64; computed unsigned because signed overflow is undefined.
  const auto timestamp =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(envelope.timestamp()) * 10000u);

  if (envelope.payload_case() != net::web_socket::ToUnity::kHardwareCaptureInfo) return false;
  const auto& capture = envelope.hardware_capture_info();
  if (!capture.has_pose()) return false;
  const auto& pose = capture.pose();
  if (pose.trans_xyz_size() < 3 || pose.smpl_pose_24_size() < 72) return false;

  // The last true flag wins; right-foot flags count from 6 and come after the left foot's.
  int contact = -1;
  const auto& contact_info = capture.contact_info();
  for (int i = 0; i < contact_info.left_foot_contact_size(); ++i) {
    if (contact_info.left_foot_contact(i)) contact = i;
  }
  for (int i = 0; i < contact_info.right_foot_contact_size(); ++i) {
    if (contact_info.right_foot_contact(i)) contact = i + 6;
  }

  out->timestamp = timestamp;
  std::memcpy(out->trans, pose.trans_xyz().data(), sizeof out->trans);
  std::memcpy(out->pose, pose.smpl_pose_24().data(), sizeof out->pose);
  out->contact_index = static_cast<std::int8_t>(static_cast<std::uint8_t>(contact & 0xFF));
  return true;
}

void WebsocketClient::on_message(websocketpp::connection_hdl, endpoint_type::message_ptr msg) {
  // Decoded into a stack record first, so the lock covers one plain copy and a rejected
  // message never touches the published frame.
  PoseMsg frame;
  if (!decode_frame(to_unity_msg, msg->get_payload(), &frame)) return;

  lock_pose();
  pose_msg = frame;
  unlock_pose();
  // Relaxed is enough: a poller reads the flag under pose_lock, after the release above.
  has_pose_msg.store(true, std::memory_order_relaxed);

  // The shared record, not a copy: this thread is its only writer, so it cannot change
  // during the call.
  if (pose_msg_callback) pose_msg_callback(&pose_msg);
}

}  // namespace kavlith
