#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <thread>

#include "crash_dump.hpp"
#include "kavlith_ws_sdk.h"
#include "pose_convert.hpp"
#include "sdk_internal.hpp"
#include "settings.hpp"
#include "websocket_client.hpp"

namespace kavlith {

std::atomic<std::int32_t> coordinate_type{0};
std::atomic<bool> global_rotation{false};

void pose_msg_to_quat_msg(const WebsocketClient::PoseMsg& src, float* quat_out,
                          float* trans_out) noexcept {
  convert_pose(src.trans, src.pose, coordinate_type.load(std::memory_order_relaxed),
               global_rotation.load(std::memory_order_relaxed), quat_out, trans_out);
}

namespace {

WebsocketClient* client_of(void* handle) { return static_cast<WebsocketClient*>(handle); }

void fill_quat_msg(const WebsocketClient::PoseMsg& raw, QuatMsg* out) noexcept {
  out->timestamp = frame_timestamp(raw.timestamp);
  out->contact_index = raw.contact_index;
  pose_msg_to_quat_msg(raw, &out->quat[0][0], out->trans);
}

void report(const char* where, const std::exception* e) noexcept {
  std::cerr << "kavlith_ws_sdk: " << where << " failed: " << (e ? e->what() : "unknown error")
            << std::endl;
}

}  // namespace

namespace sdk {

void set_io_thread_hooks(void* handle, std::function<void()> enter, std::function<void()> exit) {
  client_of(handle)->set_io_thread_hooks(
      [enter = std::move(enter)] {
        crash_dump::prepare_thread();
        if (enter) enter();
      },
      std::move(exit));
}

bool on_io_thread(void* handle) noexcept { return client_of(handle)->on_io_thread(); }

void post_on_io(void* handle, std::function<void()> fn) {
  client_of(handle)->post_on_io(std::move(fn));
}

void shutdown(void* handle) noexcept {
  try {
    WebsocketClient* client = client_of(handle);
    client->close();
    client->stop_io();
  } catch (const std::exception& e) {
    report("shutdown", &e);
  } catch (...) {
    report("shutdown", nullptr);
  }
}

}  // namespace sdk
}  // namespace kavlith

using kavlith::WebsocketClient;
using kavlith::client_of;
using kavlith::fill_quat_msg;
using kavlith::report;

extern "C" {

void* kavlith_ws_sdk_new(int32_t coordinate_type, uint8_t global_rotation) {
  kavlith::coordinate_type.store(coordinate_type);
  kavlith::global_rotation.store(global_rotation != 0);
  kavlith::crash_dump::install();
  try {
    auto* client = new WebsocketClient();
    client->set_io_thread_hooks([] { kavlith::crash_dump::prepare_thread(); }, nullptr);
    return client;
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_new", &e);
  } catch (...) {
    report("kavlith_ws_sdk_new", nullptr);
  }
  return nullptr;
}

void kavlith_ws_sdk_release(void* handle) {
  if (!handle) return;
  WebsocketClient* client = client_of(handle);
  try {
    if (client->on_io_thread()) {
      // Released from inside its own callback: the client cannot join the thread it runs on,
      // so the destruction moves to a thread of its own, which joins once the callback returns.
      client->close();
      std::thread([client] { delete client; }).detach();
      return;
    }
    delete client;
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_release", &e);
  } catch (...) {
    report("kavlith_ws_sdk_release", nullptr);
  }
}

int32_t kavlith_ws_sdk_open(void* handle, uint16_t port, const char* name, size_t name_len,
                            int64_t uid) {
  try {
    return client_of(handle)->open(port, std::string_view(name, name_len), uid);
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_open", &e);
  } catch (...) {
    report("kavlith_ws_sdk_open", nullptr);
  }
  return WebsocketClient::kConnectFailed;
}

void kavlith_ws_sdk_close(void* handle) {
  try {
    client_of(handle)->close();
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_close", &e);
  } catch (...) {
    report("kavlith_ws_sdk_close", nullptr);
  }
}

int32_t kavlith_ws_sdk_get_last_msg(void* handle, QuatMsg* msg) {
  WebsocketClient::PoseMsg raw{};
  if (!client_of(handle)->get_last_pose_msg(&raw)) return -1;
  fill_quat_msg(raw, msg);
  return 0;
}

void kavlith_ws_sdk_set_pose_msg_callback(void* handle, void* user_data,
                                          kavlith_ws_sdk_pose_msg_cb callback) {
  client_of(handle)->set_pose_msg_callback(
      [user_data, callback](const WebsocketClient::PoseMsg* raw) {
        QuatMsg msg{};
        fill_quat_msg(*raw, &msg);
        callback(&msg, user_data);
      });
}

void kavlith_ws_sdk_set_exception_close_callback(void* handle, void* user_data,
                                                 kavlith_ws_sdk_exception_close_cb callback) {
  client_of(handle)->set_exception_close_callback([user_data, callback] { callback(user_data); });
}

}  // extern "C"
