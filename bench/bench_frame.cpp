// Per-frame cost on the I/O thread: decoding one received envelope into the raw frame,
// converting that frame into the 24 quaternions handed to users, and the timing (the capture
// clock mapping, sequence and jitter) every frame goes through.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bidirect_msg.pb.h"
#include "envelope.hpp"
#include "frame_intake.hpp"
#include "frame_timing.hpp"
#include "kavlith_ws_sdk.h"
#include "pose_convert.hpp"
#include "settings.hpp"

namespace {

using kavlith_bench::realistic_envelope;

kavlith::WebsocketClient::PoseMsg decoded_frame() {
  net::web_socket::ToUnity env;
  kavlith::WebsocketClient::PoseMsg frame{};
  if (!kavlith::decode_frame(env, realistic_envelope(), &frame)) std::abort();
  return frame;
}

// What the pose adapter does per frame: decode into the client's reused envelope, then build
// the user's record.
void BM_DecodeAndConvert(benchmark::State& state) {
  kavlith::coordinate_type.store(2);
  kavlith::global_rotation.store(state.range(0) != 0);
  const std::string payload = realistic_envelope();
  net::web_socket::ToUnity envelope;
  kavlith::WebsocketClient::PoseMsg frame{};
  for (auto _ : state) {
    if (!kavlith::decode_frame(envelope, payload, &frame)) state.SkipWithError("rejected");
    QuatMsg msg{};
    msg.timestamp = static_cast<std::uint64_t>(frame.timestamp / 10000);
    msg.contact_index = frame.contact_index;
    kavlith::pose_msg_to_quat_msg(frame, &msg.quat[0][0], msg.trans);
    benchmark::DoNotOptimize(msg);
    benchmark::ClobberMemory();
  }
  state.counters["envelope_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeAndConvert)->ArgName("global")->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state) {
  const std::string payload = realistic_envelope();
  net::web_socket::ToUnity envelope;
  kavlith::WebsocketClient::PoseMsg frame{};
  for (auto _ : state) {
    if (!kavlith::decode_frame(envelope, payload, &frame)) state.SkipWithError("rejected");
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Decode);

void BM_Convert(benchmark::State& state) {
  const kavlith::WebsocketClient::PoseMsg frame = decoded_frame();
  const bool global = state.range(0) != 0;
  float quat[96];
  float trans[3];
  for (auto _ : state) {
    kavlith::convert_pose(frame.trans, frame.pose, 2, global, quat, trans);
    benchmark::DoNotOptimize(quat);
    benchmark::DoNotOptimize(trans);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Convert)->ArgName("global")->Arg(0)->Arg(1);

// A 120 Hz stream whose arrivals wander by up to a millisecond; the timing sees one frame per
// iteration, a second of host time closing every 120 frames (with its fit) included.
void BM_FrameTiming(benchmark::State& state) {
  kavlith::stream::FrameTiming timing;
  std::uint64_t k = 0;
  for (auto _ : state) {
    const auto capture_ns = static_cast<std::int64_t>(k * 8'333'333);
    const auto stamp = static_cast<std::uint64_t>(1'700'000'000'000 + capture_ns / 1'000'000);
    const auto delay = static_cast<std::int64_t>(200'000 + (k * 7919) % 800'000);
    benchmark::DoNotOptimize(timing.add(stamp, capture_ns + delay));
    ++k;
  }
}
BENCHMARK(BM_FrameTiming);

}  // namespace

BENCHMARK_MAIN();
