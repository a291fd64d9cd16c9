#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "frame_record.hpp"
#include "frame_ring.hpp"
#include "log_line_sink.hpp"
#include "monotonic_clock.hpp"
#include "stream_stats.hpp"
#include "websocket_client.hpp"

namespace kavlith::stream {

/// Conversion settings that live outside the stream and may change while frames arrive (the C
/// API's process-wide ones, which every client creation writes).
struct SharedConversion {
  const std::atomic<std::int32_t>* coordinate_type;
  const std::atomic<bool>* global_rotation;
};

/// What a FrameStream is created with; fixed for its life.
struct StreamOptions {
  /// 0..5 or kSmplAxes; other values select 0, as in convert_pose_to
  std::int32_t coordinate_type = 0;
  bool global_rotation = false;
  /// When set, each frame is converted with these settings as they are at its arrival, and
  /// coordinate_type and global_rotation above are not used.
  std::optional<SharedConversion> shared_conversion;
  std::size_t queue_size = 256;  ///< the ring's capacity; 0 queues nothing
  std::int64_t rate_window_ns = 1'000'000'000;
  std::int64_t latency_window_ns = 10'000'000'000;  ///< the latency percentiles' span
  /// False keeps the WebSocket library's own console log (every channel but devel, as the C
  /// API's clients have always printed) instead of silencing it until set_log routes it.
  bool quiet = true;
  /// False keeps no converted latest frame (latest() then reports none): for an owner that
  /// polls the client's raw frame instead, and saves a copy and a lock per frame.
  bool keep_latest = true;
};

/**
 * @brief One client's frame path: a WebsocketClient whose I/O thread converts each frame once,
 *        with this stream's own conversion settings, into a FrameRecord that it publishes as
 *        the latest frame, appends to the ring and counts in the stats.
 *
 * Quiet by default: the WebSocket library's log lines go nowhere until set_log routes them.
 * The WebsocketClient's own raw latest frame stays available through client() as well.
 */
class FrameStream {
 public:
  /// Called on the I/O thread with each frame, after it is published and queued.
  using FrameHook = std::function<void(const FrameRecord&)>;
  /// Receives one log entry of the WebSocket library; error is true for its error channels.
  using LogFn = std::function<void(bool error, std::string_view line)>;

  explicit FrameStream(const StreamOptions& options);
  /// Stops the event loop and joins the I/O thread (see ~WebsocketClient).
  ~FrameStream() = default;
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  WebsocketClient& client() noexcept { return client_; }
  FrameRing& ring() noexcept { return ring_; }
  const StreamOptions& options() const noexcept { return options_; }

  /// Copies the latest frame; false before the first (always, without keep_latest). Safe from
  /// any thread.
  bool latest(FrameRecord* out) const;
  StatsSnapshot stats() const { return stats_.snapshot(monotonic_ns(), wall_ns()); }
  std::int64_t rate_window_ns() const noexcept { return stats_.window_ns(); }
  std::int64_t latency_window_ns() const noexcept { return stats_.latency_window_ns(); }

  /// Sets the frame hook; only while not open. It runs only while enabled.
  void set_frame_hook(FrameHook hook);
  /// Turns the frame hook on or off; any thread, any time.
  void enable_frame_hook(bool on) noexcept { hook_enabled_.store(on, std::memory_order_relaxed); }

  /**
   * @brief Routes the WebSocket library's connection-level log lines to fn; an empty fn
   *        silences them again. Only while not open.
   * @remark Per-message channels stay off, so a stream of frames writes no line per frame.
   *         fn runs on whichever thread the library logs from, with the library's logger lock
   *         held: it must not call back into this stream.
   */
  void set_log(LogFn fn);

 private:
  void on_raw_frame(const WebsocketClient::PoseMsg& raw);

  const StreamOptions options_;
  FrameRing ring_;
  StreamStats stats_;

  mutable std::mutex latest_mutex_;  ///< guards latest_ and has_latest_
  FrameRecord latest_{};
  bool has_latest_ = false;
  std::uint64_t next_sequence_ = 1;  ///< I/O thread only (one at a time, joined in between)

  FrameHook hook_;
  std::atomic<bool> hook_enabled_{false};

  LogFn log_fn_;
  LogLineSink access_sink_;
  LogLineSink error_sink_;
  std::ostream access_out_;
  std::ostream error_out_;

  // Last, so it is destroyed first: its I/O thread is joined before anything it writes goes.
  WebsocketClient client_;
};

}  // namespace kavlith::stream
