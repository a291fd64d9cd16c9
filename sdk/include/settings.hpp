#pragma once

#include <atomic>
#include <cstdint>

#include "websocket_client.hpp"

namespace kavlith {

/// Process-wide conversion settings, written by every client creation and read afresh by each
/// conversion on any thread; atomics, so a frame converted during a creation sees either the
/// old or the new value.
extern std::atomic<std::int32_t> coordinate_type;
extern std::atomic<bool> global_rotation;

/**
 * @brief Converts a raw frame's translation and rotations with the current settings.
 * @param quat_out  96 floats (24 x, y, z, w quaternions)
 * @param trans_out 3 floats
 * @remark Leaves contact index and timestamp to the caller. Reentrant; allocates nothing.
 */
void pose_msg_to_quat_msg(const WebsocketClient::PoseMsg& src, float* quat_out,
                          float* trans_out) noexcept;

}  // namespace kavlith
