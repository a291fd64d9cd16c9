#pragma once

#include <cstdint>

namespace kavlith::stream {

/// One converted frame as the ring stores it: fixed size, no pointers, copied by value.
struct FrameRecord {
  float translation[3];
  float quaternions[24 * 4];  ///< x, y, z, w per joint, joint 0 first
  std::int8_t contact_index;
  std::uint64_t timestamp;   ///< the capture application's timestamp (envelope units)
  std::int64_t received_ns;  ///< monotonic_ns() when the I/O thread converted the frame
  std::uint64_t sequence;    ///< 1 for a client's first frame, one more for each next frame
  std::int64_t capture_ns;   ///< the capture time mapped onto monotonic_ns() (FrameTiming)
};

/// Where a batch read writes its frames: one array per field, frame i at index i.
struct FrameColumns {
  float* translation;  ///< 3 floats per frame
  float* quaternions;  ///< 96 floats per frame
  std::int8_t* contact_index;
  std::uint64_t* timestamp;
  std::int64_t* received_ns;
  std::uint64_t* sequence;
  std::int64_t* capture_ns;
};

}  // namespace kavlith::stream
