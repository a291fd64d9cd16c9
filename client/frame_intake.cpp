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

void spin_lock(std::atomic<bool>& flag) noexcept {
  while (flag.exchange(true)) {
    while (flag.load(std::memory_order_relaxed)) cpu_pause();
  }
}

void spin_unlock(std::atomic<bool>& flag) noexcept { flag.store(false, std::memory_order_release); }

}  // namespace

bool read_published_frame(PublishedFrame slot, WebsocketClient::PoseMsg* out) noexcept {
  spin_lock(slot.lock);
  const bool has = slot.has_frame.load(std::memory_order_relaxed);
  if (has) *out = slot.frame;
  spin_unlock(slot.lock);
  return has;
}

bool WebsocketClient::get_last_pose_msg(PoseMsg* out) {
  return read_published_frame({pose_lock, pose_msg, has_pose_msg}, out);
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

bool publish_frame(net::web_socket::ToUnity& envelope, const std::string& payload,
                   PublishedFrame slot, const WebsocketClient::PoseMsgCallback& callback) {
  // Decoded into a stack record first, so the lock covers one plain copy and a rejected
  // message never touches the published frame.
  WebsocketClient::PoseMsg frame;
  if (!decode_frame(envelope, payload, &frame)) return false;

  spin_lock(slot.lock);
  slot.frame = frame;
  spin_unlock(slot.lock);
  // Relaxed is enough: a poller reads the flag under the lock, after the release above.
  slot.has_frame.store(true, std::memory_order_relaxed);

  // The shared record, not a copy: this thread is its only writer, so it cannot change
  // during the call.
  if (callback) callback(&slot.frame);
  return true;
}

void WebsocketClient::on_message(websocketpp::connection_hdl, endpoint_type::message_ptr msg) {
  if (draining) return;  // destruction: the last handlers run after the loop has stopped
  publish_frame(to_unity_msg, msg->get_payload(), {pose_lock, pose_msg, has_pose_msg},
                pose_msg_callback);
}

}  // namespace kavlith
