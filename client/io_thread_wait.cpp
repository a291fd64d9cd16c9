#include "io_thread_wait.hpp"

#include <mutex>
#include <unordered_map>

namespace kavlith {
namespace {

thread_local const WebsocketClient* tls_io_client = nullptr;

// Waiting I/O thread (by its client) -> client it waits for. One entry per wait in progress; a
// thread can be in more than one (release registers the wait that its destruction's join then
// repeats). Small: one entry per callback that is inside a blocking call.
std::mutex& waits_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_multimap<const WebsocketClient*, const WebsocketClient*>& waits() {
  static auto* w = new std::unordered_multimap<const WebsocketClient*, const WebsocketClient*>();
  return *w;
}

// True when from's I/O thread waits, directly or through others, for to. The graph has no
// circle (none can be registered), so the search ends; depth is bounded by the clients in it.
bool leads_to(const WebsocketClient* from, const WebsocketClient* to) {
  if (from == to) return true;
  const auto [first, last] = waits().equal_range(from);
  for (auto it = first; it != last; ++it) {
    if (leads_to(it->second, to)) return true;
  }
  return false;
}

}  // namespace

void set_io_thread_client(const WebsocketClient* client) noexcept { tls_io_client = client; }

const WebsocketClient* io_thread_client() noexcept { return tls_io_client; }

IoThreadWait::IoThreadWait(const WebsocketClient* target) : target_(target) {
  const WebsocketClient* self = tls_io_client;
  if (!self) return;
  std::lock_guard<std::mutex> lock(waits_mutex());
  // Checked and registered under one lock: of two callbacks that wait for each other's client
  // at the same moment, the second to get here sees the first.
  if (leads_to(target, self)) {
    possible_ = false;
    return;
  }
  waits().emplace(self, target);
  waiter_ = self;
}

IoThreadWait::~IoThreadWait() {
  if (!waiter_) return;
  std::lock_guard<std::mutex> lock(waits_mutex());
  const auto [first, last] = waits().equal_range(waiter_);
  for (auto it = first; it != last; ++it) {
    if (it->second == target_) {
      waits().erase(it);
      return;
    }
  }
}

}  // namespace kavlith
