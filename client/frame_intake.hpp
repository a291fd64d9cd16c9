#pragma once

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

}  // namespace kavlith
