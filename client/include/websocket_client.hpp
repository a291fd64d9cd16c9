#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <websocketpp/client.hpp>

#include "bidirect_msg.pb.h"
#include "client_config.hpp"

namespace kavlith {

/**
 * @brief One WebSocket connection to the capture server, with its own I/O thread.
 *
 * The caller's thread calls every public member; connection events, the frame intake and both
 * callbacks run on the I/O thread started by open. Open, close and destruction wait for that
 * thread; called from the I/O thread itself they never join it (see each member).
 */
class WebsocketClient {
 public:
  using config = detail::ClientConfig;
  using endpoint_type = websocketpp::client<config>;

  /// The raw frame as received.
  struct PoseMsg {
    float trans[3];
    float pose[72];
    std::int8_t contact_index;
    std::int64_t timestamp;  ///< envelope timestamp times 10000, wrapping modulo 2^64
  };

  using PoseMsgCallback = std::function<void(const PoseMsg*)>;
  using ExceptionCloseCallback = std::function<void()>;
  using ThreadHook = std::function<void()>;

  /// Result codes of open.
  enum OpenResult : std::int32_t {
    kConnected = 0,
    kAlreadyConnected = 1,
    kConnectFailed = 2,
    kClosedWhileOpening = 3,
  };

  /// @throws websocketpp::exception when the event loop cannot be created.
  WebsocketClient();
  /// Stops the event loop and joins the I/O thread; sends no close frame. Then tears the event
  /// loop down, waiting at most kTeardownBound for it (a release must return).
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  /**
   * @brief Connects to ws://localhost:port and waits up to 800 ms for a failure or close.
   * @returns 0 connected, 1 already connected, 2 connection failed, 3 closed while opening.
   * @remark A name that is not valid UTF-8 cannot be sent in the hello and returns 2 at once.
   *         Called on this client's own I/O thread, or on that of a client whose callback waits
   *         for this one's I/O thread (io_thread_wait.hpp), it returns 2 without doing anything.
   */
  std::int32_t open(std::uint16_t port, std::string_view name, std::int64_t uid);

  /**
   * @brief open, to ws://host:port instead of localhost: a name the system resolves, or an
   *        IPv4 or IPv6 address (bare; the URL gets the brackets).
   * @remark The resolution is the WebSocket library's, inside the 800 ms wait; a caller that
   *         must not depend on the system resolver's own time-outs passes an address.
   */
  std::int32_t open(std::string_view host, std::uint16_t port, std::string_view name,
                    std::int64_t uid);

  /**
   * @brief Sends a close frame (1000), stops the event loop and joins the I/O thread.
   * @remark Does nothing when not connected. Called on the I/O thread itself (from a callback),
   *         or where joining it would wait for the caller's own I/O thread, it requests the close
   *         and stops the loop but does not join.
   */
  void close();

  /// Copies the latest frame; false while no frame has arrived. Safe from any thread.
  bool get_last_pose_msg(PoseMsg* out);

  /// Replaces the frame callback; only while the client is not open.
  void set_pose_msg_callback(PoseMsgCallback callback);
  /// Replaces the callback for a connection lost after open returned; only while not open.
  void set_exception_close_callback(ExceptionCloseCallback callback);
  /// Functions run first and last on every I/O thread this client starts; only while not open.
  void set_io_thread_hooks(ThreadHook enter, ThreadHook exit);

  /**
   * @brief Chooses which of the WebSocket library's log channels are written, and where.
   * @param access access channels (websocketpp::log::alevel bits); all others are turned off
   * @param error  error channels (websocketpp::log::elevel bits); all others are turned off
   * @param access_out, error_out streams for each; must outlive the client
   * @remark Only while not open. Without a call, every channel but devel goes to standard
   *         output (access) and standard error (error).
   */
  void set_log(websocketpp::log::level access, std::ostream* access_out,
               websocketpp::log::level error, std::ostream* error_out);

  /// True from a successful open until close or the connection's end. Any thread.
  bool is_connected() const noexcept { return connected.load(); }

  /// True on the I/O thread of this client (inside its callbacks).
  bool on_io_thread() const noexcept;

  /// Queues fn on the event loop: it runs on the I/O thread after the handler in progress.
  void post_on_io(std::function<void()> fn) { endpoint.get_io_service().post(std::move(fn)); }

  /// How long the destructor waits for the event loop's teardown (after the I/O thread has
  /// ended) before leaving it to finish on a thread of its own.
  static constexpr std::chrono::milliseconds kTeardownBound{2000};

  /// Destructions, process-wide, whose teardown outlasted kTeardownBound and was left to
  /// finish later (its memory and thread are then kept until it does, or until exit).
  static std::uint64_t deferred_teardowns() noexcept;

  /// Teardowns begun and not yet finished, process-wide: those deferred and still running.
  static std::uint64_t running_teardowns() noexcept;

  /// For tests: runs before each teardown, on the thread that performs it.
  static void set_teardown_hook(void (*hook)()) noexcept;

  /// Stops the event loop and joins the I/O thread whatever the connection state, for a
  /// shutdown that must leave no thread behind. Does nothing on the I/O thread itself (or where
  /// joining it would wait for the caller's own I/O thread).
  void stop_io();

 private:
  void on_message(websocketpp::connection_hdl event_hdl, endpoint_type::message_ptr msg);
  void on_open(websocketpp::connection_hdl event_hdl);
  void on_close(websocketpp::connection_hdl event_hdl);
  void on_fail(websocketpp::connection_hdl event_hdl);

  bool is_current(const websocketpp::connection_hdl& event_hdl) const;
  void report_connection_lost();
  void run_io_loop();
  void stop_and_join();
  void send_close_frame();
  void close_socket();
  void finish_operations() noexcept;

  /// How long the I/O thread runs the handlers of the operations it aborts at close or destruction.
  static constexpr std::chrono::milliseconds kDrainBound{200};

  std::atomic<bool> connected{false};
  std::shared_ptr<std::thread> io_thread;
  // On the heap, so that the destructor can leave its teardown to another thread (see
  // ~WebsocketClient); everything else uses it through the reference.
  std::unique_ptr<endpoint_type> endpoint_owner = std::make_unique<endpoint_type>();
  endpoint_type& endpoint = *endpoint_owner;
  std::promise<std::uint8_t> open_result;
  PoseMsgCallback pose_msg_callback;
  ExceptionCloseCallback exception_close_callback;
  ThreadHook io_thread_enter;
  ThreadHook io_thread_exit;
  net::web_socket::ToUnity to_unity_msg;
  PoseMsg pose_msg{};
  std::atomic<bool> has_pose_msg{false};
  std::string name;
  std::int64_t uid = 0;
  std::atomic<bool> pose_lock{false};
  std::mutex open_close_mutex;
  websocketpp::connection_hdl hdl;
  /// Set by close and destruction before they stop the loop: the I/O thread then finishes the
  /// connection's operations (finish_operations) before it ends.
  std::atomic<bool> finishing{false};
  /// Set on the I/O thread while it runs the aborted handlers after its loop has stopped.
  bool draining = false;
};

/// The user-facing timestamp of a raw frame: the envelope's value again (the raw one is times
/// 10000; dividing as signed truncates toward zero).
inline std::uint64_t frame_timestamp(std::int64_t raw) noexcept {
  return static_cast<std::uint64_t>(raw / 10000);
}

/// Formats the hello: {"name":"<name as a JSON string>","uid":<uid>} without whitespace.
std::string format_hello(std::string_view name, std::int64_t uid);

/// True when the bytes are well-formed UTF-8 (the rule text frames must follow).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace kavlith
