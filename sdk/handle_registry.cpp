#include "handle_registry.hpp"

namespace kavlith::sdk {
namespace {

// "KW" in the top 16 bits: on x86-64 and AArch64 user-space addresses have those bits clear
// (they are not even canonical), so no object's address has this form.
constexpr std::uintptr_t kTag = sizeof(std::uintptr_t) >= 8
                                    ? static_cast<std::uintptr_t>(0x4B57ull << 48)
                                    : static_cast<std::uintptr_t>(0x4B000000u);
constexpr std::uintptr_t kTagMask = sizeof(std::uintptr_t) >= 8
                                        ? static_cast<std::uintptr_t>(0xFFFFull << 48)
                                        : static_cast<std::uintptr_t>(0xFF000000u);

std::uintptr_t key_of(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

HandleRegistry& HandleRegistry::instance() {
  // Leaked on purpose: a host's static destructors or atexit hooks may still call the API.
  static HandleRegistry* registry = new HandleRegistry();
  return *registry;
}

void* HandleRegistry::add(std::shared_ptr<Entry> entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uintptr_t key = kTag | ((last_ + 1) & ~kTagMask);
  live_.emplace(key, std::move(entry));
  ++last_;
  return reinterpret_cast<void*>(key);
}

std::shared_ptr<Entry> HandleRegistry::begin_call(const void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = live_.find(key_of(handle));
  if (found == live_.end()) return nullptr;
  ++found->second->calls;
  return found->second;
}

void HandleRegistry::end_call(Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Notified under the lock: a release waiting for this call may destroy the client as soon as
  // it wakes.
  if (--entry.calls == 0) idle_.notify_all();
}

std::shared_ptr<Entry> HandleRegistry::remove(const void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = live_.find(key_of(handle));
  if (found == live_.end()) return nullptr;
  std::shared_ptr<Entry> entry = std::move(found->second);
  live_.erase(found);
  return entry;
}

void HandleRegistry::put_back(const void* handle, std::shared_ptr<Entry> entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.emplace(key_of(handle), std::move(entry));
}

void HandleRegistry::wait_for_calls(Entry& entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&entry] { return entry.calls == 0; });
}

}  // namespace kavlith::sdk
