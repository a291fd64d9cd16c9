#include <cstdio>

#include "websocket_client.hpp"

namespace kavlith {

std::string format_hello(std::string_view name_bytes, std::int64_t user_id) {
  std::string out;
  out.reserve(name_bytes.size() + 40);
  out += "{\"name\":\"";
  // JSON string escaping (RFC 8259): quote, backslash and control characters. Other bytes,
  // already checked to be UTF-8, pass unchanged, so a plain name keeps its exact bytes.
  for (const char ch : name_bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[7];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  out += "\",\"uid\":";
  out += std::to_string(user_id);
  out += '}';
  return out;
}

bool WebsocketClient::is_current(const websocketpp::connection_hdl& event_hdl) const {
  const auto event_con = event_hdl.lock();
  // Events of a connection from an earlier open must not touch this open's state.
  return event_con && event_con == hdl.lock();
}

void WebsocketClient::on_open(websocketpp::connection_hdl event_hdl) {
  if (!is_current(event_hdl)) return;
  endpoint.send(event_hdl, format_hello(name, uid), websocketpp::frame::opcode::text);
}

void WebsocketClient::on_fail(websocketpp::connection_hdl event_hdl) {
  if (!is_current(event_hdl)) return;
  try {
    open_result.set_value(1);
    return;
  } catch (...) {
    // Open has already returned 0: the attempt outlived the 800 ms wait (for example a
    // handshake that timed out after 5 s). Report it like a lost connection.
  }
  report_connection_lost();
}

void WebsocketClient::on_close(websocketpp::connection_hdl event_hdl) {
  if (!is_current(event_hdl)) return;
  try {
    open_result.set_value(2);
    return;
  } catch (...) {
    // Open has already returned: the user learns of the close through the callback below.
  }
  report_connection_lost();
}

void WebsocketClient::report_connection_lost() {
  // Open sets connected before it publishes 0, so a handler that lost the race to the promise
  // sees it set here, unless the user's close has already cleared it: the end of a connection
  // the user closed is not reported.
  if (!connected.exchange(false)) return;
  if (exception_close_callback) exception_close_callback();
}

}  // namespace kavlith
