#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <thread>

#include "crash_dump.hpp"
#include "handle_registry.hpp"
#include "io_thread_wait.hpp"
#include "kavlith_ws_sdk.h"
#include "pose_convert.hpp"
#include "report.hpp"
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

void fill_quat_msg(const WebsocketClient::PoseMsg& raw, QuatMsg* out) noexcept {
  out->timestamp = frame_timestamp(raw.timestamp);
  out->contact_index = raw.contact_index;
  pose_msg_to_quat_msg(raw, &out->quat[0][0], out->trans);
}

// The frame callback's record: the stream converted the frame on arrival with the process-wide
// settings of that moment, as the polling path converts with those of its own moment.
void fill_quat_msg(const stream::FrameRecord& r, QuatMsg* out) noexcept {
  std::memcpy(out->trans, r.translation, sizeof out->trans);
  std::memcpy(out->quat, r.quaternions, sizeof out->quat);
  out->contact_index = r.contact_index;
  out->timestamp = r.timestamp;
}

// Destroys a removed client once the calls still in progress on it have returned. Waits for
// its I/O thread, so never on a thread that this I/O thread may be waiting for.
void destroy(std::shared_ptr<sdk::Entry> entry) {
  sdk::HandleRegistry::instance().wait_for_calls(*entry);
  entry->stream.reset();
}

enum class Released { kDone, kDeferred, kRefused, kNotLive };

Released release(void* handle, bool may_defer) {
  // From here on every call with this handle is refused; calls already past their lookup are
  // waited for before the client goes.
  std::shared_ptr<sdk::Entry> entry = sdk::HandleRegistry::instance().remove(handle);
  if (!entry) return Released::kNotLive;
  WebsocketClient* client = &entry->stream->client();
  IoThreadWait wait(client);
  if (wait.possible() || may_defer) {
    // A read waiting on the queue is a call in progress: it must end before destroy can.
    entry->releasing.store(true);
    entry->stream->ring().interrupt();
  }
  if (wait.possible()) {
    destroy(std::move(entry));
    return Released::kDone;
  }
  // Released from inside its own callback, or from a callback of a client that this one's I/O
  // thread is waiting for (two callbacks releasing each other's client): joining here would
  // never return.
  if (!may_defer) {
    sdk::HandleRegistry::instance().put_back(handle, std::move(entry));
    return Released::kRefused;
  }
  // The close is requested now; a thread of its own stops the loop, joins the I/O thread once
  // the callback in progress has returned, and destroys the client.
  client->close();
  std::thread(destroy, std::move(entry)).detach();
  return Released::kDeferred;
}

}  // namespace

namespace sdk {

void report(const char* where, const std::exception* e) noexcept {
  std::cerr << "kavlith_ws_sdk: " << where << " failed: " << (e ? e->what() : "unknown error")
            << std::endl;
}

void report_handle(const char* where, const void* handle) noexcept {
  std::cerr << "kavlith_ws_sdk: " << where << ": " << handle
            << " is not a live handle (never returned by kavlith_ws_sdk_new, or already "
               "released)"
            << std::endl;
}

void install_close_callback(stream::FrameStream& stream, std::function<void()> user) {
  stream.client().set_exception_close_callback([&stream, user = std::move(user)] {
    stream.ring().interrupt();
    if (user) user();
  });
}

void set_io_thread_hooks(void* handle, std::function<void()> enter, std::function<void()> exit) {
  Call call(handle);
  if (!call) return;
  call.client()->set_io_thread_hooks(
      [enter = std::move(enter)] {
        crash_dump::prepare_thread();
        if (enter) enter();
      },
      std::move(exit));
}

bool on_io_thread(void* handle) noexcept {
  Call call(handle);
  return call && call.client()->on_io_thread();
}

void post_on_io(void* handle, std::function<void()> fn) {
  Call call(handle);
  if (call) call.client()->post_on_io(std::move(fn));
}

void shutdown(void* handle) noexcept {
  try {
    Call call(handle);
    if (!call) return;
    call.client()->close();
    call.client()->stop_io();
  } catch (const std::exception& e) {
    report("shutdown", &e);
  } catch (...) {
    report("shutdown", nullptr);
  }
}

bool release_or_refuse(void* handle) noexcept {
  return release(handle, /*may_defer=*/false) != Released::kRefused;
}

}  // namespace sdk
}  // namespace kavlith

using kavlith::fill_quat_msg;
using kavlith::WebsocketClient;
using kavlith::sdk::Call;
using kavlith::sdk::HandleRegistry;
using kavlith::sdk::report;
using kavlith::sdk::report_handle;

extern "C" {

void* kavlith_ws_sdk_new(int32_t coordinate_type, uint8_t global_rotation) {
  kavlith::coordinate_type.store(coordinate_type);
  kavlith::global_rotation.store(global_rotation != 0);
  kavlith::crash_dump::install();
  try {
    kavlith::stream::StreamOptions options;
    options.shared_conversion =
        kavlith::stream::SharedConversion{&kavlith::coordinate_type, &kavlith::global_rotation};
    options.queue_size = 0;  // polled and called back only
    options.quiet = false;   // the endpoint's console log, as these clients have always printed
    options.keep_latest = false;  // get_last_msg converts the client's raw frame when polled
    auto entry = std::make_shared<kavlith::sdk::Entry>();
    entry->stream = std::make_unique<kavlith::stream::FrameStream>(options);
    kavlith::sdk::install_close_callback(*entry->stream, nullptr);
    entry->stream->client().set_io_thread_hooks([] { kavlith::crash_dump::prepare_thread(); },
                                                nullptr);
    return HandleRegistry::instance().add(std::move(entry));
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_new", &e);
  } catch (...) {
    report("kavlith_ws_sdk_new", nullptr);
  }
  return nullptr;
}

void kavlith_ws_sdk_release(void* handle) {
  if (!handle) return;
  try {
    if (kavlith::release(handle, /*may_defer=*/true) == kavlith::Released::kNotLive) {
      report_handle("kavlith_ws_sdk_release", handle);
    }
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_release", &e);
  } catch (...) {
    report("kavlith_ws_sdk_release", nullptr);
  }
}

int32_t kavlith_ws_sdk_open(void* handle, uint16_t port, const char* name, size_t name_len,
                            int64_t uid) {
  try {
    Call call(handle);
    if (!call) {
      report_handle("kavlith_ws_sdk_open", handle);
      return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    }
    if (!name && name_len > 0) return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    const std::string_view hello_name(name ? name : "", name_len);
    const std::string& host = call.entry().host;
    return host.empty() ? call.client()->open(port, hello_name, uid)
                        : call.client()->open(host, port, hello_name, uid);
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_open", &e);
  } catch (...) {
    report("kavlith_ws_sdk_open", nullptr);
  }
  return WebsocketClient::kConnectFailed;
}

void kavlith_ws_sdk_close(void* handle) {
  try {
    Call call(handle);
    if (!call) {
      report_handle("kavlith_ws_sdk_close", handle);
      return;
    }
    call.client()->close();
    call.stream().ring().interrupt();  // a read waiting for frames returns what it has
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_close", &e);
  } catch (...) {
    report("kavlith_ws_sdk_close", nullptr);
  }
}

int32_t kavlith_ws_sdk_get_last_msg(void* handle, QuatMsg* msg) {
  try {
    Call call(handle);
    if (!call) {
      report_handle("kavlith_ws_sdk_get_last_msg", handle);
      return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    }
    if (!msg) return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    WebsocketClient::PoseMsg raw{};
    if (!call.client()->get_last_pose_msg(&raw)) return -1;
    fill_quat_msg(raw, msg);
    return 0;
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_get_last_msg", &e);
  } catch (...) {
    report("kavlith_ws_sdk_get_last_msg", nullptr);
  }
  return KAVLITH_WS_SDK_INVALID_ARGUMENT;
}

void kavlith_ws_sdk_set_pose_msg_callback(void* handle, void* user_data,
                                          kavlith_ws_sdk_pose_msg_cb callback) {
  try {
    Call call(handle);
    if (!call) {
      report_handle("kavlith_ws_sdk_set_pose_msg_callback", handle);
      return;
    }
    kavlith::stream::FrameStream& stream = call.stream();
    if (!callback) {
      stream.enable_frame_hook(false);  // NULL: no frame callback
      stream.set_frame_hook(nullptr);
      return;
    }
    stream.set_frame_hook([user_data, callback](const kavlith::stream::FrameRecord& r) {
      QuatMsg msg{};
      fill_quat_msg(r, &msg);
      callback(&msg, user_data);
    });
    stream.enable_frame_hook(true);
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_set_pose_msg_callback", &e);
  } catch (...) {
    report("kavlith_ws_sdk_set_pose_msg_callback", nullptr);
  }
}

void kavlith_ws_sdk_set_exception_close_callback(void* handle, void* user_data,
                                                 kavlith_ws_sdk_exception_close_cb callback) {
  try {
    Call call(handle);
    if (!call) {
      report_handle("kavlith_ws_sdk_set_exception_close_callback", handle);
      return;
    }
    if (!callback) {
      kavlith::sdk::install_close_callback(call.stream(), nullptr);  // NULL: no close callback
      return;
    }
    kavlith::sdk::install_close_callback(call.stream(),
                                         [user_data, callback] { callback(user_data); });
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_set_exception_close_callback", &e);
  } catch (...) {
    report("kavlith_ws_sdk_set_exception_close_callback", nullptr);
  }
}

}  // extern "C"
