// A host's own copy of the capture schema, built the way a program that knows nothing of this
// library would: classes generated for protobuf's full runtime, linked with the shared
// libprotobuf, symbols visible. Loading it registers bidirect_msg.proto in that runtime's
// process-wide descriptor pool, which is what used to collide with our binaries.
#include <cstdint>
#include <string>

#include "bidirect_msg.pb.h"

extern "C" {

/// Serialises an envelope with the given timestamp, parses it back and returns the timestamp
/// read through reflection (the full runtime's descriptors), or -1 when any step fails.
__attribute__((visibility("default"))) std::int64_t third_schema_round_trip(std::int64_t ts) {
  net::web_socket::ToUnity sent;
  sent.set_timestamp(ts);
  sent.mutable_hardware_capture_info()->mutable_pose()->add_trans_xyz(1.0f);
  std::string bytes;
  if (!sent.SerializeToString(&bytes)) return -1;
  net::web_socket::ToUnity back;
  if (!back.ParseFromString(bytes)) return -1;
  const auto* field = back.GetDescriptor()->FindFieldByName("timestamp");
  if (!field) return -1;
  return back.GetReflection()->GetInt64(back, field);
}

}  // extern "C"
