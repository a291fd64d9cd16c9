#pragma once

#include <atomic>
#include <string>

#include "bidirect_msg.pb.h"
#include "websocket_client.hpp"

namespace kavlith {

/**
 * @brief Decodes one received payload into a raw frame.
 * @param envelope reused parse target; empty again when this returns, also on an exception
 * @param payload  the message's bytes (text and binary messages alike)
 * @param out      written only when the payload carries a complete hardware capture frame
 * @returns true when out was written; every rejection is silent.
 */
bool decode_frame(net::web_socket::ToUnity& envelope, const std::string& payload,
                  WebsocketClient::PoseMsg* out);

/// The published frame of one client and its guards: the intake writes it, pollers copy it.
struct PublishedFrame {
  std::atomic<bool>& lock;  ///< spin lock around frame: false free, true held
  WebsocketClient::PoseMsg& frame;
  std::atomic<bool>& has_frame;  ///< false until the first frame; never cleared
};

/**
 * @brief The whole handling of one received message: decode, publish under the spin lock, then
 *        call the frame callback with the published record.
 * @param envelope reused parse target (see decode_frame)
 * @param callback called after the lock is released when non-empty; may be empty
 * @returns true when a frame was published; a rejected message leaves the published one as it was.
 * @remark The only writer of slot; runs on one thread at a time.
 */
bool publish_frame(net::web_socket::ToUnity& envelope, const std::string& payload,
                   PublishedFrame slot, const WebsocketClient::PoseMsgCallback& callback);

/// Copies the published frame under its lock; false while none has been published.
bool read_published_frame(PublishedFrame slot, WebsocketClient::PoseMsg* out) noexcept;

}  // namespace kavlith
