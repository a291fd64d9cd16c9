// The C API beyond the seven first functions: clients with their own settings, batch reads
// from their queue, timing statistics and the version.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "handle_registry.hpp"
#include "kavlith_ws_sdk.h"
#include "monotonic_clock.hpp"
#include "pose_convert.hpp"
#include "report.hpp"
#include "websocket_client.hpp"

#ifndef KAVLITH_WS_SDK_VERSION_TEXT
#error "the build defines KAVLITH_WS_SDK_VERSION_TEXT (the project's version)"
#endif

using kavlith::sdk::Call;
using kavlith::sdk::report;
using kavlith::sdk::report_handle;
using kavlith::stream::FrameRecord;
using kavlith::stream::FrameRing;

// Implements C entry points over the C++ stream: one group answers version and clock queries, the
// other creates a client and then reads frames or statistics through its handle. Creation
// validates a private copy of the options, builds a stream inside an entry and hands that entry to
// the handle registry; read and get_stats go back from handle to stream through a Call. Structs
// cross the boundary with a caller-supplied size, so both sides may know a different number of
// fields. In the functions that create, read or gather statistics, exceptions are caught, reported
// and turned into a status code, since none may leave a C function.
static_assert(KAVLITH_WS_SDK_SMPL_AXES == kavlith::kSmplAxes, "the header's number is the core's");

namespace {

// The first versions of the caller-sized structs: anything smaller lacks fields every version
// has. A later version adds fields at the end only.
constexpr std::size_t kOptionsSizeV1 = offsetof(kavlith_ws_sdk_options, latency_window_s) +
                                       sizeof(double);
constexpr std::size_t kFrameSizeV1 = offsetof(kavlith_ws_sdk_frame, sequence) +
                                     sizeof(std::uint64_t);
constexpr std::size_t kStatsSizeV1 = offsetof(kavlith_ws_sdk_stats, reordered) +
                                     sizeof(std::uint64_t);

// 253: the longest name DNS allows (an address is shorter).
constexpr std::size_t kMaxHost = 253;

// The C structs have no way to say "empty", so a missing measurement becomes NaN; callers must
// test with isnan, as NaN compares unequal even to itself.
double or_nan(const std::optional<double>& v) {
  return v ? *v : std::numeric_limits<double>::quiet_NaN();
}

// The copy lengths come from the destination arrays, so the record's arrays must be at least as
// large as the public struct's.
void to_frame(const FrameRecord& r, kavlith_ws_sdk_frame* f) noexcept {
  std::memcpy(f->trans, r.translation, sizeof f->trans);
  std::memcpy(f->quat, r.quaternions, sizeof f->quat);
  f->contact_index = r.contact_index;
  f->timestamp = r.timestamp;
  f->received_ns = r.received_ns;
  f->capture_ns = r.capture_ns;
  f->sequence = r.sequence;
}

// Writes the library's struct into the caller's, which may be smaller (older) or larger
// (newer: the fields this library does not know are zeroed).
void copy_sized(const void* ours, std::size_t ours_size, void* theirs, std::size_t their_size) {
  // With ours at 120 bytes, a caller's 100 gets the first 100 and nothing past its end; a caller's
  // 136 gets all 120 and then 16 zero bytes.
  std::memcpy(theirs, ours, std::min(ours_size, their_size));
  if (their_size > ours_size) {
    std::memset(static_cast<char*>(theirs) + ours_size, 0, their_size - ours_size);
  }
}

FrameRing::Clock::time_point deadline_after(std::int32_t timeout_ms) {
  // A negative timeout means no deadline; zero gives a deadline that has already arrived.
  if (timeout_ms < 0) return FrameRing::Clock::time_point::max();
  return FrameRing::Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

extern "C" {

int32_t kavlith_ws_sdk_version(void) {
  int major = 0, minor = 0, patch = 0;
  // The text is the build's own constant, "major.minor.patch".
  const char* p = KAVLITH_WS_SDK_VERSION_TEXT;
  int* parts[] = {&major, &minor, &patch};
  // Each pass reads one number and steps over one dot, so "1.12.3" gives 1 * 10000 + 12 * 100 + 3
  // = 11203. Minor and patch must stay below 100 or they would carry into the next part. A missing
  // part stays 0.
  for (int* part : parts) {
    while (*p >= '0' && *p <= '9') *part = *part * 10 + (*p++ - '0');
    if (*p == '.') ++p;
  }
  return major * 10000 + minor * 100 + patch;
}

const char* kavlith_ws_sdk_version_str(void) { return KAVLITH_WS_SDK_VERSION_TEXT; }

// The same clock that get_stats reads to compute the latest frame's age.
int64_t kavlith_ws_sdk_now_ns(void) { return kavlith::stream::monotonic_ns(); }

uint64_t kavlith_ws_sdk_deferred_releases(void) {
  return kavlith::WebsocketClient::deferred_teardowns();
}

void kavlith_ws_sdk_options_init(kavlith_ws_sdk_options* options) {
  if (!options) return;
  // Taking the values from a default StreamOptions keeps the C defaults equal to the C++ ones
  // without a second list.
  const kavlith::stream::StreamOptions defaults;
  *options = kavlith_ws_sdk_options{};
  options->size = sizeof(kavlith_ws_sdk_options);
  options->coordinate_type = defaults.coordinate_type;
  options->global_rotation = defaults.global_rotation ? 1 : 0;
  options->queue_size = defaults.queue_size;
  options->host = nullptr;
  options->latency_window_s = static_cast<double>(defaults.latency_window_ns) / 1e9;
}

// The handle is written to out only on success; every failure leaves it untouched.
int32_t kavlith_ws_sdk_create(const kavlith_ws_sdk_options* options,
                              kavlith_ws_sdk_client** out) {
  if (!options || !out || options->size < kOptionsSizeV1) return KAVLITH_WS_SDK_INVALID_ARGUMENT;
  // Copied whole before reading: the caller's struct may be an older, smaller one.
  kavlith_ws_sdk_options given{};
  // Fields beyond an older caller's size keep the zeros of the initialiser, and bytes beyond this
  // library's struct are ignored.
  std::memcpy(&given, options, std::min(options->size, sizeof given));
  // 1e6 s bounds the window far beyond any use and keeps its nanoseconds within range.
  if (given.coordinate_type < 0 || given.coordinate_type > KAVLITH_WS_SDK_SMPL_AXES ||
      !(given.latency_window_s > 0 && given.latency_window_s <= 1e6)) {
    // The window's range test is negated as a whole so that NaN, which fails every comparison, is
    // rejected too.
    return KAVLITH_WS_SDK_INVALID_ARGUMENT;
  }
  std::size_t host_len = 0;
  if (given.host) {
    while (host_len <= kMaxHost && given.host[host_len] != '\0') ++host_len;
    // The scan gives up at 254 characters, so an overlong or unterminated name is refused without
    // reading further. An empty name is refused as well; only a null host means that none was
    // given.
    if (host_len == 0 || host_len > kMaxHost) return KAVLITH_WS_SDK_INVALID_ARGUMENT;
  }
  try {
    kavlith::stream::StreamOptions stream_options;
    stream_options.coordinate_type = given.coordinate_type;
    stream_options.global_rotation = given.global_rotation != 0;
    stream_options.queue_size = given.queue_size;
    stream_options.latency_window_ns = static_cast<std::int64_t>(given.latency_window_s * 1e9);
    auto entry = std::make_shared<kavlith::sdk::Entry>();
    // The name is copied, so the caller may free its string once the call returns.
    if (given.host) entry->host.assign(given.host, host_len);
    entry->stream = std::make_unique<kavlith::stream::FrameStream>(stream_options);
    // Installed before the entry joins the registry, so no one can reach the stream by its handle
    // without it.
    kavlith::sdk::install_close_callback(*entry->stream, nullptr);
    *out = static_cast<kavlith_ws_sdk_client*>(
        kavlith::sdk::HandleRegistry::instance().add(std::move(entry)));
    return KAVLITH_WS_SDK_OK;
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_create", &e);
  } catch (...) {
    report("kavlith_ws_sdk_create", nullptr);
  }
  return KAVLITH_WS_SDK_FAILED;
}

int32_t kavlith_ws_sdk_read(void* client, kavlith_ws_sdk_frame* frames, size_t frame_size,
                            size_t capacity, size_t min_frames, int32_t timeout_ms,
                            size_t* count) {
  try {
    Call call(client);
    if (!call) {
      // The handle is checked before the other arguments, and count is not written on this path.
      report_handle("kavlith_ws_sdk_read", client);
      return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    }
    if (!count || (!frames && capacity > 0) || frame_size < kFrameSizeV1) {
      return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    }
    *count = 0;
    FrameRing& ring = call.stream().ring();
    // The epoch first: a close, lost connection or release after this moment ends the wait
    // below, one before it is seen by the checks.
    const std::uint64_t epoch = ring.epoch();
    // Waiting for more than the caller's buffer or the ring can hold would never succeed:
    // min_frames 10 with capacity 4 waits for 4 at most. Zero capacity or zero min_frames means no
    // wait.
    const std::size_t wanted = std::min({min_frames, capacity, ring.capacity()});
    if (wanted > 0 && ring.size() < wanted && call.client()->is_connected() &&
        !call.entry().releasing.load()) {
      // The outcome of the wait is not examined: after a timeout or a close, whatever is queued is
      // still delivered, and a short or zero count is returned as OK.
      ring.wait_until(epoch, deadline_after(timeout_ms), wanted);
    }
    // Byte arithmetic, because the array's stride is the caller's frame_size, which can differ
    // from this library's sizeof.
    auto* out = reinterpret_cast<unsigned char*>(frames);
    FrameRecord r;
    std::size_t n = 0;
    // Capacity is tested before popping, since a popped frame has left the ring and would be lost
    // without a slot.
    while (n < capacity && ring.pop_one(&r)) {
      kavlith_ws_sdk_frame f;
      to_frame(r, &f);
      copy_sized(&f, sizeof f, out + n * frame_size, frame_size);
      ++n;
    }
    *count = n;
    return KAVLITH_WS_SDK_OK;
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_read", &e);
  } catch (...) {
    report("kavlith_ws_sdk_read", nullptr);
  }
  return KAVLITH_WS_SDK_FAILED;
}

int32_t kavlith_ws_sdk_get_stats(void* client, kavlith_ws_sdk_stats* stats) {
  try {
    Call call(client);
    if (!call) {
      report_handle("kavlith_ws_sdk_get_stats", client);
      return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    }
    // The caller must set size before the call; it is an input as well as part of the result.
    if (!stats || stats->size < kStatsSizeV1) return KAVLITH_WS_SDK_INVALID_ARGUMENT;
    kavlith::stream::FrameStream& stream = call.stream();
    const kavlith::stream::StatsSnapshot s = stream.stats();
    const auto& t = s.timing;
    kavlith_ws_sdk_stats o{};
    // Carries the caller's size through the copy below, which overwrites the whole struct.
    o.size = stats->size;
    o.received = s.received;
    // Drop and queue counts are read from the ring after the snapshot was taken, so they need not
    // describe exactly the same moment as the received count.
    o.dropped = stream.ring().dropped();
    o.queued = stream.ring().size();
    o.rate_hz = s.rate_hz;
    // NaN until a frame has arrived, and never negative. A frame received at 2,000,000,000 ns and
    // queried at 2,250,000,000 ns gives 0.25.
    o.latest_age_s =
        s.latest_received_ns
            ? static_cast<double>(std::max<std::int64_t>(
                  0, kavlith::stream::monotonic_ns() - *s.latest_received_ns)) / 1e9
            : std::numeric_limits<double>::quiet_NaN();
    o.clock_offset_s = or_nan(t.clock_offset_s);
    o.clock_drift_ppm = or_nan(t.clock_drift_ppm);
    o.clock_drift_uncertainty_ppm = or_nan(t.clock_drift_uncertainty_ppm);
    o.clock_drift_settled = t.clock_drift_settled ? 1 : 0;
    o.clock_steps = t.clock_steps;
    o.latency_p50_s = or_nan(t.latency_p50_s);
    o.latency_p99_s = or_nan(t.latency_p99_s);
    o.latency_samples = t.latency_samples;
    o.latency_window_s = static_cast<double>(stream.latency_window_ns()) / 1e9;
    o.jitter_s = or_nan(t.jitter_s);
    o.nominal_rate_hz = or_nan(t.nominal_rate_hz);
    o.missing_frames = t.missing_frames;
    o.duplicates = t.duplicates;
    o.reordered = t.reordered;
    copy_sized(&o, sizeof o, stats, stats->size);
    stats->size = o.size;
    return KAVLITH_WS_SDK_OK;
  } catch (const std::exception& e) {
    report("kavlith_ws_sdk_get_stats", &e);
  } catch (...) {
    report("kavlith_ws_sdk_get_stats", nullptr);
  }
  return KAVLITH_WS_SDK_FAILED;
}

}  // extern "C"
