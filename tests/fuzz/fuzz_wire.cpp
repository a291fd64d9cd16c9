// libFuzzer target: everything else the client parses or builds from bytes it does not
// control, chosen by the input's first byte.
//  0: the hello. The name bytes come from the user (and a capture application's config); the
//     UTF-8 check must agree with a strict reference decoder, and for a valid name the JSON
//     must be exactly {"name":"...","uid":N} with the name coming back byte for byte.
//  1: the server's handshake response: websocketpp's HTTP parser, then the check of the
//     response against the client's request. A parse error is websocketpp's exception, which
//     the connection catches; nothing else may escape and no sanitizer may fire.
//  2: the server's frames: websocketpp's RFC 6455 reader in the client role with our endpoint's
//     configuration. Every message it delivers must respect what the protocol promises (size
//     bound, opcode, UTF-8 text, short control frames), but for one known gap of websocketpp's
//     (see the UTF-8 check below).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>
#include <websocketpp/processors/hybi13.hpp>
#include <websocketpp/utf8_validator.hpp>

#include "websocket_client.hpp"

namespace {

using Config = kavlith::WebsocketClient::config;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wire invariant broken: %s\n", what);
    std::abort();
  }
}

// RFC 3629 UTF-8, written independently of the client's validator: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.
bool reference_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one JSON string starting at s[at] == '"' (RFC 8259); advances at past it. False for
// anything a strict JSON reader would reject, a raw control character included.
bool json_string(std::string_view s, std::size_t& at, std::string& out) {
  if (at >= s.size() || s[at] != '"') return false;
  ++at;
  auto hex4 = [&](std::uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[at++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  };
  while (at < s.size()) {
    const char c = s[at++];
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at >= s.size()) return false;
    switch (s[at++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
          at += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

void fuzz_hello(const std::uint8_t* data, std::size_t size) {
  std::int64_t uid = 0;
  const std::size_t uid_bytes = size < 8 ? size : 8;
  for (std::size_t i = 0; i < uid_bytes; ++i) uid = (uid << 8) | data[i];
  const std::string_view name(reinterpret_cast<const char*>(data + uid_bytes), size - uid_bytes);
  const bool valid = kavlith::is_valid_utf8(name);
  check(valid == reference_utf8(name), "UTF-8 check disagrees with the reference decoder");
  if (!valid) return;  // open refuses such a name before any hello is made
  const std::string hello = kavlith::format_hello(name, uid);
  const std::string_view h(hello);
  const std::string_view head = "{\"name\":";
  check(h.substr(0, head.size()) == head, "hello does not start with {\"name\":");
  std::size_t at = head.size();
  std::string decoded;
  check(json_string(h, at, decoded), "the name is not a valid JSON string");
  check(decoded == name, "the name does not come back byte for byte");
  check(h.substr(at) == ",\"uid\":" + std::to_string(uid) + "}", "uid part is not exact");
}

void fuzz_handshake_response(const std::uint8_t* data, std::size_t size) {
  websocketpp::http::parser::response response;
  try {
    std::size_t used = 0;
    // In pieces, as reads deliver it: the parser must take a response split anywhere.
    while (used < size && !response.ready()) {
      const std::size_t piece = std::min<std::size_t>(1 + data[used] % 64, size - used);
      const std::size_t n = response.consume(reinterpret_cast<const char*>(data + used), piece);
      if (n == 0) break;
      used += n;
    }
  } catch (const websocketpp::http::exception&) {
    return;  // the connection turns this into a failed handshake
  }
  if (!response.ready()) return;
  Config::rng_type rng;
  auto manager = std::make_shared<Config::con_msg_manager_type>();
  websocketpp::processor::hybi13<Config> processor(false, false, manager, rng);
  websocketpp::http::parser::request request;
  auto uri = std::make_shared<websocketpp::uri>("ws://localhost:9000");
  std::vector<std::string> no_subprotocols;
  if (processor.client_handshake_request(request, uri, no_subprotocols)) return;
  // Any verdict is fine; what matters is that judging the response is safe.
  (void)processor.validate_server_handshake_response(request, response);
}

void fuzz_frames(const std::uint8_t* data, std::size_t size) {
  Config::rng_type rng;
  auto manager = std::make_shared<Config::con_msg_manager_type>();
  websocketpp::processor::hybi13<Config> processor(false, false, manager, rng);
  // A small bound instead of the endpoint's 32 MB, so that the fuzzer reaches it.
  constexpr std::size_t kMax = 4096;
  processor.set_max_message_size(kMax);
  std::vector<std::uint8_t> bytes(data, data + size);
  std::size_t used = 0;
  while (used < bytes.size()) {
    websocketpp::lib::error_code ec;
    const std::size_t n = processor.consume(bytes.data() + used, bytes.size() - used, ec);
    used += n;
    if (ec) return;  // a protocol violation: the connection closes
    if (processor.ready()) {
      const auto msg = processor.get_message();
      check(msg != nullptr, "ready without a message");
      const auto op = msg->get_opcode();
      const std::string& payload = msg->get_payload();
      check(payload.size() <= kMax, "message beyond the size bound delivered");
      if (websocketpp::frame::opcode::is_control(op)) {
        check(payload.size() <= 125, "control frame longer than 125 bytes delivered");
      } else {
        check(op == websocketpp::frame::opcode::text || op == websocketpp::frame::opcode::binary,
              "data message with a reserved opcode delivered");
      }
      if (op == websocketpp::frame::opcode::text && !kavlith::is_valid_utf8(payload)) {
        // websocketpp 0.8.2 checks that a text message ends on a whole character against the
        // opcode of its last frame, which for a fragmented message is "continuation": such a
        // message may end in a cut-off sequence (the client reads payloads as protobuf bytes,
        // so nothing of ours depends on it). Anything else that is not UTF-8 is a finding.
        websocketpp::utf8_validator::validator prefix;
        check(prefix.decode(payload.begin(), payload.end()),
              "text message that is not UTF-8 delivered");
      }
    } else if (n == 0) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      fuzz_hello(data + 1, size - 1);
      break;
    case 1:
      fuzz_handshake_response(data + 1, size - 1);
      break;
    default:
      fuzz_frames(data + 1, size - 1);
      break;
  }
  return 0;
}
