/*
 * Turns each raw pose message from the WebSocket client into one FrameRecord and hands it on. The
 * constructor's callback leads to on_raw_frame, which converts, numbers and times the frame, then
 * publishes it as the latest, pushes it to the ring and runs the hook. Log text takes a separate
 * path, through two ostreams whose sinks pass lines to log_fn_.
 */
#include "frame_stream.hpp"

#include "monotonic_clock.hpp"
#include "pose_convert.hpp"

namespace kavlith::stream {
namespace {

using alevel = websocketpp::log::alevel;
using elevel = websocketpp::log::elevel;

// Connection events, handshakes, control frames and failures; the per-message channels write a
// line (or a hex dump) for every frame and stay off.
constexpr websocketpp::log::level kAccessChannels =
    alevel::all ^ (alevel::frame_header | alevel::frame_payload | alevel::message_header |
                   alevel::message_payload | alevel::devel);
constexpr websocketpp::log::level kErrorChannels = elevel::all ^ elevel::devel;

}  // namespace

FrameStream::FrameStream(const StreamOptions& options)
    : options_(options),
      ring_(options.queue_size),
      stats_(options.rate_window_ns, options.latency_window_ns),
      access_sink_([this](std::string_view line) {
        // Calling an empty std::function throws std::bad_function_call, hence the test.
        if (log_fn_) log_fn_(false, line);
      }),
      error_sink_([this](std::string_view line) {
        if (log_fn_) log_fn_(true, line);
      }),
      access_out_(&access_sink_),
      error_out_(&error_sink_) {
  if (options.quiet) client_.set_log(0, &access_out_, 0, &error_out_);
  client_.set_pose_msg_callback(
      [this](const WebsocketClient::PoseMsg* raw) { on_raw_frame(*raw); });
}

void FrameStream::set_frame_hook(FrameHook hook) { hook_ = std::move(hook); }

void FrameStream::set_log(LogFn fn) {
  log_fn_ = std::move(fn);
  if (log_fn_) {
    client_.set_log(kAccessChannels, &access_out_, kErrorChannels, &error_out_);
  } else {
    client_.set_log(0, &access_out_, 0, &error_out_);
  }
}

// When it returns false, *out is left untouched.
bool FrameStream::latest(FrameRecord* out) const {
  std::lock_guard<std::mutex> lock(latest_mutex_);
  if (has_latest_) *out = latest_;
  return has_latest_;
}

void FrameStream::on_raw_frame(const WebsocketClient::PoseMsg& raw) {
  FrameRecord r;
  // Read before the conversion, so that received_ns leaves the conversion's time out.
  r.received_ns = monotonic_ns();
  if (const auto& shared = options_.shared_conversion) {
    // Each setting is loaded once per frame; the two loads are independent, not a joint snapshot.
    convert_pose(raw.trans, raw.pose, shared->coordinate_type->load(std::memory_order_relaxed),
                 shared->global_rotation->load(std::memory_order_relaxed), r.quaternions,
                 r.translation);
  } else {
    convert_pose_to(raw.trans, raw.pose, options_.coordinate_type, options_.global_rotation,
                    r.quaternions, r.translation);
  }
  r.contact_index = raw.contact_index;
  r.timestamp = frame_timestamp(raw.timestamp);
  r.sequence = next_sequence_++;
  r.capture_ns = stats_.add(r.received_ns, r.timestamp, wall_ns());
  if (options_.keep_latest) {
    // Published before the push, so a reader woken by the ring finds a latest frame at least as
    // new as this one.
    std::lock_guard<std::mutex> lock(latest_mutex_);
    latest_ = r;
    has_latest_ = true;
  }
  ring_.push(r);
  // r is a local: a hook that needs the frame after it returns must copy it.
  if (hook_ && hook_enabled_.load(std::memory_order_relaxed)) hook_(r);
}

}  // namespace kavlith::stream
