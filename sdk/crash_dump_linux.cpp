#include "crash_dump.hpp"

namespace kavlith::crash_dump {

void install() noexcept {}

void prepare_thread() noexcept {}

}  // namespace kavlith::crash_dump
