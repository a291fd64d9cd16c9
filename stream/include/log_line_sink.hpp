#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace kavlith::stream {

/**
 * @brief A stream buffer that hands each flushed entry to a function instead of a file: the
 *        WebSocket library writes one entry per log call and flushes after it.
 * @remark Called by one writer at a time (the library's logger holds its own lock around a
 *         write and the flush that ends it).
 */
class LogLineSink : public std::streambuf {
 public:
  using LineFn = std::function<void(std::string_view)>;
  explicit LogLineSink(LineFn fn) : fn_(std::move(fn)) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  LineFn fn_;
  std::string pending_;
};

}  // namespace kavlith::stream
