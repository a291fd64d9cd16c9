#pragma once

// A capture server on a loopback address (127.0.0.1 by default) inside the test process (websocketpp's server role), with
// quiet logs and helpers to wait for hellos and push payloads.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace kavlith::testing {

class LoopbackServer {
 public:
  using server_type = websocketpp::server<websocketpp::config::asio>;

  /// Listens on address (a loopback address: 127.0.0.0/8 or ::1) and a free port.
  explicit LoopbackServer(const char* address = "127.0.0.1") {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio();
    server_.set_reuse_addr(true);
    server_.set_open_handler([this](websocketpp::connection_hdl h) {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(h);
      ++accepted_;
      changed_.notify_all();
    });
    server_.set_message_handler([this](websocketpp::connection_hdl, server_type::message_ptr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      hellos_.push_back(m->get_payload());
      changed_.notify_all();
    });
    server_.listen(asio_endpoint(address));
    server_.start_accept();
    websocketpp::lib::asio::error_code ec;
    port_ = server_.get_local_endpoint(ec).port();
    thread_ = std::thread([this] { server_.run(); });
  }

  ~LoopbackServer() {
    // The acceptor belongs to the server thread: stop listening there, not from this thread.
    std::promise<void> done;
    server_.get_io_service().post([this, &done] {
      websocketpp::lib::error_code ec;
      server_.stop_listening(ec);
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& h : connections_) server_.close(h, websocketpp::close::status::going_away, "", ec);
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(5));
    server_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  int accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

  /// Waits until count hellos have arrived; returns what arrived (fewer on time-out).
  std::vector<std::string> wait_for_hellos(std::size_t count, std::chrono::milliseconds timeout =
                                                                  std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return hellos_.size() >= count; });
    return hellos_;
  }

  /// Sends one binary message to the latest connection. Sends and closes run on the server
  /// thread, in the order asked: websocketpp writes a connection's state there without a lock
  /// when the peer goes away, so reading it from this thread would be a data race.
  void send(const std::string& payload) {
    on_server_thread([this, payload](websocketpp::connection_hdl h) {
      websocketpp::lib::error_code ec;
      server_.send(h, payload, websocketpp::frame::opcode::binary, ec);
    });
  }

  /// Sends one binary message to every connection, on the server thread.
  void broadcast(const std::string& payload) {
    std::vector<websocketpp::connection_hdl> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all = connections_;
    }
    server_.get_io_service().post([this, payload, all] {
      for (const auto& h : all) {
        websocketpp::lib::error_code ec;
        server_.send(h, payload, websocketpp::frame::opcode::binary, ec);
      }
    });
  }

  /// Closes the latest connection from the server side.
  void close_latest(std::uint16_t code = websocketpp::close::status::normal) {
    on_server_thread([this, code](websocketpp::connection_hdl h) {
      websocketpp::lib::error_code ec;
      server_.close(h, code, "", ec);
    });
  }

 private:
  template <class Fn>
  void on_server_thread(Fn fn) {
    websocketpp::connection_hdl latest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latest = connections_.back();
    }
    server_.get_io_service().post([fn = std::move(fn), latest] { fn(latest); });
  }

  static websocketpp::lib::asio::ip::tcp::endpoint asio_endpoint(const char* address) {
    return {websocketpp::lib::asio::ip::make_address(address), 0};
  }

  server_type server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<websocketpp::connection_hdl> connections_;
  std::vector<std::string> hellos_;
  int accepted_ = 0;
};

}  // namespace kavlith::testing
