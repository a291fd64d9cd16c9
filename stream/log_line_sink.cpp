/*
 * Gathers the text written to the stream in one string and, on a flush, hands it over as a single
 * entry without its trailing line ends.
 */
#include "log_line_sink.hpp"

namespace kavlith::stream {

LogLineSink::int_type LogLineSink::overflow(int_type ch) {
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    pending_.push_back(traits_type::to_char_type(ch));
  }
  return traits_type::not_eof(ch);
}

std::streamsize LogLineSink::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  return n;
}

int LogLineSink::sync() {
  while (!pending_.empty() && (pending_.back() == '\n' || pending_.back() == '\r')) {
    pending_.pop_back();
  }
  if (!pending_.empty()) {
    // Emptied before the call, so nothing is delivered twice if fn_ throws.
    std::string line;
    line.swap(pending_);
    fn_(line);
  }
  return 0;
}

}  // namespace kavlith::stream
