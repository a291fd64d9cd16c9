#include "websocket_client.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <chrono>
#include <iostream>
#include <websocketpp/utf8_validator.hpp>

#include "io_thread_wait.hpp"

namespace kavlith {
namespace {

// websocketpp's _htonll caches the host's byte order in an unsynchronised function-local static
// on its first call, which otherwise comes from an I/O thread's send: two clients opening at once
// race on it. Making that call here, inside a thread-safe static's initialiser and before any
// I/O thread of ours exists, leaves the I/O threads only reading the cached value.
void prime_byte_order_cache() {
  static const bool primed = (websocketpp::lib::net::_htonll(0), true);
  (void)primed;
}

std::atomic<std::uint64_t> deferred_teardown_count{0};
std::atomic<std::uint64_t> running_teardown_count{0};
std::atomic<void (*)()> teardown_hook{nullptr};

// Destroys an endpoint whose I/O thread has ended, on a thread of its own, and waits up to the
// bound for it. Asio's teardown waits for every pending operation to complete; on Windows an
// operation that never completes would hold it forever (seen under Wine), and with it the
// caller's release. Past the bound the thread is left to finish (or to end with the process)
// and counted. In time, it is joined: a host may unload the library as soon as release returns.
template <typename Endpoint>
void tear_down_bounded(std::unique_ptr<Endpoint> endpoint) noexcept {
  running_teardown_count.fetch_add(1);
  bool started = false;
  try {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread teardown([endpoint = std::move(endpoint), done]() mutable {
      if (void (*hook)() = teardown_hook.load()) hook();
      endpoint.reset();
      running_teardown_count.fetch_sub(1);
      done->set_value();
    });
    started = true;
    if (finished.wait_for(WebsocketClient::kTeardownBound) == std::future_status::ready) {
      teardown.join();
    } else {
      teardown.detach();
      deferred_teardown_count.fetch_add(1);
    }
  } catch (...) {
    // No thread to be had: the lambda, holding the endpoint, was never built or went down
    // with it, so the endpoint was torn down on this thread, unbounded, as it always was.
    if (!started) running_teardown_count.fetch_sub(1);
  }
}

}  // namespace

std::uint64_t WebsocketClient::deferred_teardowns() noexcept {
  return deferred_teardown_count.load();
}

std::uint64_t WebsocketClient::running_teardowns() noexcept {
  return running_teardown_count.load();
}

void WebsocketClient::set_teardown_hook(void (*hook)()) noexcept { teardown_hook.store(hook); }

WebsocketClient::WebsocketClient() {
  prime_byte_order_cache();
  endpoint.init_asio();
  endpoint.set_message_handler([this](websocketpp::connection_hdl h, endpoint_type::message_ptr m) {
    on_message(std::move(h), std::move(m));
  });
  endpoint.set_open_handler([this](websocketpp::connection_hdl h) { on_open(std::move(h)); });
  endpoint.set_close_handler([this](websocketpp::connection_hdl h) { on_close(std::move(h)); });
  endpoint.set_fail_handler([this](websocketpp::connection_hdl h) { on_fail(std::move(h)); });
}

WebsocketClient::~WebsocketClient() {
  // The I/O thread, once its loop has stopped, closes the connection and runs the handlers this
  // aborts before it ends (finish_operations).
  finishing.store(true);
  endpoint.stop();
  if (io_thread && io_thread->joinable()) {
    if (on_io_thread()) {
      // Destroying the endpoint under its own run loop cannot be made safe; the SDK layer
      // hands such a release to another thread, so this is a last resort against a crash.
      io_thread->detach();
      return;  // the endpoint goes down with the members, under the detached loop as before
    }
    io_thread->join();
  }
  tear_down_bounded(std::move(endpoint_owner));
}

namespace {

// The channels a websocketpp logger writes now (it has no getter for the whole set).
template <typename Log>
websocketpp::log::level log_channels(Log& log) {
  websocketpp::log::level on = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const auto channel = static_cast<websocketpp::log::level>(1u << bit);
    if (log.dynamic_test(channel)) on |= channel;
  }
  return on;
}

}  // namespace

void WebsocketClient::finish_operations() noexcept {
  // A connection still open at destruction or close has a receive pending. Left to the io_context's
  // destruction, Asio's Windows teardown closes the socket and then waits, without a bound, in
  // GetQueuedCompletionStatus for that operation's completion (handler tracking shows it
  // destroyed there, never invoked). Closing the socket here and running the aborted handlers
  // now leaves nothing outstanding for that wait, so the bounded teardown is only a safety net.
  //
  // This runs on the I/O thread, after its loop stopped and before its exit hook, so the work
  // others posted to it runs where it always does. No event reaches a callback any more: frames
  // are dropped while draining, without the handle every other event is a stale connection's,
  // and without connected no loss is reported.
  draining = true;
  connected.store(false);
  // The handlers run here report the aborted read and the socket's closing on the library's log
  // (an [error] line among them); a close or release wrote nothing there before the drain, and
  // writes nothing now: the log's channels are off while draining, as they were set after.
  struct QuietLog {
    explicit QuietLog(endpoint_type& e)
        : endpoint(e), access(log_channels(e.get_alog())), error(log_channels(e.get_elog())) {
      endpoint.clear_access_channels(websocketpp::log::alevel::all);
      endpoint.clear_error_channels(websocketpp::log::elevel::all);
    }
    ~QuietLog() {
      endpoint.set_access_channels(access);
      endpoint.set_error_channels(error);
    }
    endpoint_type& endpoint;
    const websocketpp::log::level access, error;
  };
  try {
    const QuietLog quiet(endpoint);
    close_socket();
    hdl.reset();
    auto& io = endpoint.get_io_service();
    io.restart();
    // poll never blocks; the bound ends a drain that keeps finding work (a timer still armed).
    const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
      if (io.poll() == 0 && !io.stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (...) {
    // What is left is torn down with the endpoint, bounded as before.
  }
  draining = false;  // a later open's frames are delivered again
}

// The I/O thread records which client it runs for (run_io_loop), so that calls made from inside a
// callback can be recognised without reading io_thread, which open replaces.
bool WebsocketClient::on_io_thread() const noexcept { return io_thread_client() == this; }

void WebsocketClient::stop_and_join() {
  endpoint.stop();
  if (io_thread && io_thread->joinable()) io_thread->join();
  endpoint.reset();
}

std::int32_t WebsocketClient::open(std::uint16_t port, std::string_view name_bytes,
                                   std::int64_t user_id) {
  return open("localhost", port, name_bytes, user_id);
}

std::int32_t WebsocketClient::open(std::string_view host, std::uint16_t port,
                                   std::string_view name_bytes, std::int64_t user_id) {
  // The lock is held by open and close only; from the I/O thread neither may join, and taking
  // it there could wait on an open that is joining this very thread. The same holds on another
  // client's I/O thread that this client's I/O thread is waiting for.
  IoThreadWait wait(this);
  if (!wait.possible()) return kConnectFailed;
  std::lock_guard<std::mutex> lock(open_close_mutex);
  if (connected.load()) return kAlreadyConnected;
  // A hello that is not valid UTF-8 cannot be sent as a text frame: the I/O thread would die
  // right after open had reported success.
  if (!is_valid_utf8(name_bytes)) return kConnectFailed;

  // An IPv6 address is bracketed, or its colons would read as the port's.
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const std::string uri = "ws://" + std::string(ipv6 ? "[" : "") + std::string(host) +
                          (ipv6 ? "]:" : ":") + std::to_string(port);

  stop_and_join();
  finishing.store(false);  // a close whose loop had already ended asked for no drain here

  websocketpp::lib::error_code ec;
  endpoint_type::connection_ptr con = endpoint.get_connection(uri, ec);
  hdl = (!ec && con) ? con->get_handle() : websocketpp::connection_hdl();
  if (ec || !con) return kConnectFailed;

  open_result = std::promise<std::uint8_t>();
  endpoint.connect(con);
  name.assign(name_bytes.data(), name_bytes.size());
  uid = user_id;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  std::future<std::uint8_t> outcome = open_result.get_future();
  io_thread = std::make_shared<std::thread>(&WebsocketClient::run_io_loop, this);

  if (outcome.wait_until(deadline) == std::future_status::timeout) {
    // Set connected before publishing 0: a close handler that loses the race to the promise
    // clears it again after this store, so connected never outlives the connection.
    connected.store(true);
    try {
      open_result.set_value(0);
      return kConnected;
    } catch (const std::future_error&) {
      // A handler reported in the instant the wait ended; its value decides.
      connected.store(false);
    }
  }
  return outcome.get() == 1 ? kConnectFailed : kClosedWhileOpening;
}

void WebsocketClient::close() {
  IoThreadWait wait(this);
  if (!wait.possible()) {
    // From a callback of this client (or of one this client's I/O thread waits for): request
    // the closing handshake and stop the loop; the thread ends once the callback returns and is
    // joined by the next open, close or destruction.
    if (!connected.exchange(false)) return;
    websocketpp::lib::error_code ec;
    endpoint.close(hdl, websocketpp::close::status::normal, "", ec);
    endpoint.stop();
    return;
  }
  std::lock_guard<std::mutex> lock(open_close_mutex);
  // Cleared before the close frame goes out: the peer's answer can reach the close handler
  // while send_close_frame waits, and a close the user asked for is not a lost connection.
  if (!connected.exchange(false)) return;
  send_close_frame();
  // The I/O thread closes the socket once its loop has stopped and runs the aborted handlers
  // itself (finish_operations): left in the loop, they would wait for the next open's loop or,
  // after a last close, for the teardown's unbounded wait on Windows.
  finishing.store(true);
  stop_and_join();
  close_socket();  // only when the loop had already ended: the drain resets the handle
}

void WebsocketClient::close_socket() {
  // With the loop stopped, the connection would linger, held by its pending handlers, until
  // the next open or destruction, and the server would wait out its own close time-out. No
  // thread runs the loop now, so the socket can be closed here; its aborted handlers run in
  // the next loop, where the handle check ignores what they report.
  websocketpp::lib::error_code ec;
  endpoint_type::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (!con) return;
  websocketpp::lib::asio::error_code ignored;
  con->get_raw_socket().shutdown(websocketpp::lib::asio::ip::tcp::socket::shutdown_both, ignored);
  con->get_raw_socket().close(ignored);
}

void WebsocketClient::send_close_frame() {
  // The close runs on the I/O thread: websocketpp writes the connection's state there without a
  // lock when the peer goes away, so closing from this thread would race with it. The handle
  // is the current connection's: should the loop stop before this runs, the next open's loop
  // finds an expired handle and does nothing.
  //
  // The close frame is queued for the I/O thread; stopping the loop right away would usually
  // drop it and leave the server waiting. A marker posted behind it shows that the frame has
  // been handed to the socket. The closing handshake itself is not waited for.
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> marker = written->get_future();
  endpoint.get_io_service().post([this, written, current = hdl] {
    websocketpp::lib::error_code ec;
    endpoint.close(current, websocketpp::close::status::normal, "", ec);
    if (ec) {
      written->set_value();
      return;
    }
    endpoint.get_io_service().post([written] { written->set_value(); });
  });
  marker.wait_for(std::chrono::milliseconds(100));
}

void WebsocketClient::stop_io() {
  IoThreadWait wait(this);
  if (!wait.possible()) return;
  std::lock_guard<std::mutex> lock(open_close_mutex);
  stop_and_join();
  connected.store(false);
}

void WebsocketClient::run_io_loop() {
  set_io_thread_client(this);
  if (io_thread_enter) io_thread_enter();
  try {
    endpoint.run();
    if (finishing.exchange(false)) finish_operations();
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation (an interpreter ending this thread at exit) must keep unwinding.
    throw;
#endif
  } catch (const std::exception& e) {
    std::cerr << "WebSocket run exception: " << e.what() << std::endl;
    connected.store(false);
  } catch (...) {
    std::cerr << "Unknown exception in WebSocket run." << std::endl;
    connected.store(false);
  }
  if (io_thread_exit) io_thread_exit();
  set_io_thread_client(nullptr);
}

void WebsocketClient::set_pose_msg_callback(PoseMsgCallback callback) {
  pose_msg_callback = std::move(callback);
}

void WebsocketClient::set_exception_close_callback(ExceptionCloseCallback callback) {
  exception_close_callback = std::move(callback);
}

void WebsocketClient::set_log(websocketpp::log::level access, std::ostream* access_out,
                              websocketpp::log::level error, std::ostream* error_out) {
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.get_alog().set_ostream(access_out);
  endpoint.get_elog().set_ostream(error_out);
  endpoint.set_access_channels(access);
  endpoint.set_error_channels(error);
}

void WebsocketClient::set_io_thread_hooks(ThreadHook enter, ThreadHook exit) {
  io_thread_enter = std::move(enter);
  io_thread_exit = std::move(exit);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  websocketpp::utf8_validator::validator v;
  return v.decode(bytes.begin(), bytes.end()) && v.complete();
}

}  // namespace kavlith
