// A minimal capture-server stand-in for the end-to-end benchmarks: accepts one WebSocket client
// on the loopback host, answers its opening handshake, reads its hello and then streams frame
// envelopes as binary messages over a plain blocking socket.
//
//   flood: pre-framed copies of one envelope, written in batches as fast as the connection
//          takes them, for a fixed count;
//   paced: one envelope per tick of a fixed rate, each carrying its send time (CLOCK_MONOTONIC
//          in microseconds) in the envelope's timestamp, written with Nagle off.
//
// It prints "port N" once listening, and one JSON line with its own figures (frames, wall and
// CPU seconds, how late the paced ticks ran) after the last frame. Then it waits for the client
// to go away, for at most --linger seconds. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

#include "envelope.hpp"

namespace {

struct Options {
  int port = 0;
  bool paced = false;
  long count = 100000;
  double rate = 1000.0;
  int batch = 64;
  bool wait_go = false;
  int linger_s = 60;
  int accept_timeout_s = 30;
  bool has_last_timestamp = false;
  long long last_timestamp = 0;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_sender: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::int64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("send");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads until the end of the HTTP upgrade request and answers it with 101.
void handshake(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, 5000)) die("no upgrade request within 5 s");
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) die("reading the upgrade request");
    request.append(buf, static_cast<size_t>(r));
    if (request.size() > 65536) die("upgrade request too long");
  }
  std::string key;
  size_t line = 0;
  while (line < request.size()) {
    const size_t end = request.find("\r\n", line);
    if (end == std::string::npos) break;
    const std::string header = request.substr(line, end - line);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "sec-websocket-key") {
        key = header.substr(colon + 1);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
      }
    }
    line = end + 2;
  }
  if (key.empty()) die("upgrade request without Sec-WebSocket-Key");
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  websocketpp::sha1::calc(magic.data(), magic.size(), digest);
  const std::string accept = websocketpp::base64_encode(digest, sizeof digest);
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  write_all(fd, response.data(), response.size());
}

// Reads one complete (masked) client frame: the hello. Its content does not matter here.
void read_hello(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (got.size() >= 2) {
      size_t len = static_cast<unsigned char>(got[1]) & 0x7F;
      size_t head = 2;
      if (len == 126 && got.size() >= 4) {
        len = (static_cast<unsigned char>(got[2]) << 8) | static_cast<unsigned char>(got[3]);
        head = 4;
      } else if (len == 127) {
        die("hello too long");
      }
      if (static_cast<unsigned char>(got[1]) & 0x80) head += 4;
      if (len != 126 && got.size() >= head + len) return;
    }
    if (!wait_readable(fd, 5000)) die("no hello within 5 s");
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) die("reading the hello");
    got.append(buf, static_cast<size_t>(r));
  }
}

// An unmasked, final binary frame holding the payload.
void append_frame(std::string* out, const std::string& payload) {
  out->push_back(static_cast<char>(0x82));
  const size_t n = payload.size();
  if (n < 126) {
    out->push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out->push_back(static_cast<char>(126));
    out->push_back(static_cast<char>(n >> 8));
    out->push_back(static_cast<char>(n & 0xFF));
  } else {
    out->push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  out->append(payload);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_sender: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      o.port = std::atoi(value());
    } else if (a == "--mode") {
      const std::string m = value();
      if (m != "flood" && m != "paced") {
        std::fprintf(stderr, "bench_sender: --mode flood|paced\n");
        std::exit(2);
      }
      o.paced = m == "paced";
    } else if (a == "--count") {
      o.count = std::atol(value());
    } else if (a == "--rate") {
      o.rate = std::atof(value());
    } else if (a == "--batch") {
      o.batch = std::atoi(value());
    } else if (a == "--wait-go") {
      o.wait_go = true;
    } else if (a == "--last-timestamp") {
      o.has_last_timestamp = true;
      o.last_timestamp = std::atoll(value());
    } else if (a == "--linger") {
      o.linger_s = std::atoi(value());
    } else {
      std::fprintf(stderr,
                   "usage: bench_sender [--port N] [--mode flood|paced] [--count N] [--rate HZ] "
                   "[--batch N] [--wait-go] [--last-timestamp T] [--linger S]\n");
      std::exit(2);
    }
  }
  if (o.count < 1 || o.batch < 1 || o.rate <= 0) {
    std::fprintf(stderr, "bench_sender: count, batch and rate must be positive\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) die("socket");
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(opt.port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (::listen(listener, 4) < 0) die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  if (!wait_readable(listener, opt.accept_timeout_s * 1000)) die("no client");
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) die("accept");
  ::close(listener);
  if (opt.paced) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  handshake(fd);
  read_hello(fd);
  if (opt.wait_go) {
    if (!wait_readable(0, 60000)) die("no go line on stdin within 60 s");
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) die("stdin closed before go");
  }

  const double cpu0 = cpu_seconds();
  const std::int64_t t0 = monotonic_us();
  std::int64_t late_max_us = 0;
  double late_sum_us = 0;
  size_t envelope_bytes = 0;
  // How late each paced tick woke up: the scheduler noise every thread on this machine sees.
  std::vector<std::int64_t> lateness;

  if (!opt.paced) {
    const std::string payload = kavlith_bench::realistic_envelope();
    envelope_bytes = payload.size();
    std::string frame;
    append_frame(&frame, payload);
    std::string batch;
    for (int i = 0; i < opt.batch; ++i) batch += frame;
    // With --last-timestamp the final frame differs from the others in its timestamp only, so
    // a reader can see the end of the stream without counting.
    long left = opt.has_last_timestamp ? opt.count - 1 : opt.count;
    while (left > 0) {
      const long n = left < opt.batch ? left : opt.batch;
      write_all(fd, batch.data(), frame.size() * static_cast<size_t>(n));
      left -= n;
    }
    if (opt.has_last_timestamp) {
      std::string last;
      append_frame(&last, kavlith_bench::realistic_envelope(opt.last_timestamp));
      write_all(fd, last.data(), last.size());
    }
  } else {
    lateness.reserve(static_cast<size_t>(opt.count));
    net::web_socket::ToUnity env = kavlith_bench::realistic_envelope_message(0);
    std::string payload;
    std::string frame;
    const double period_ns = 1e9 / opt.rate;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const std::int64_t start_ns =
        static_cast<std::int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
    for (long k = 0; k < opt.count; ++k) {
      const std::int64_t due_ns = start_ns + static_cast<std::int64_t>(period_ns * (k + 1));
      timespec due{static_cast<time_t>(due_ns / 1000000000),
                   static_cast<long>(due_ns % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      const std::int64_t now = monotonic_us();
      const std::int64_t late = now - due_ns / 1000;
      if (late > late_max_us) late_max_us = late;
      late_sum_us += static_cast<double>(late);
      lateness.push_back(late);
      env.set_timestamp(now);
      env.SerializeToString(&payload);
      envelope_bytes = payload.size();
      frame.clear();
      append_frame(&frame, payload);
      write_all(fd, frame.data(), frame.size());
    }
  }

  const double wall = static_cast<double>(monotonic_us() - t0) / 1e6;
  std::int64_t late_p99_us = 0;
  if (!lateness.empty()) {
    const size_t k = lateness.size() * 99 / 100;
    std::nth_element(lateness.begin(), lateness.begin() + static_cast<std::ptrdiff_t>(k),
                     lateness.end());
    late_p99_us = lateness[k];
  }
  const double cpu = cpu_seconds() - cpu0;
  std::printf(
      "{\"frames\": %ld, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"frames_per_s\": %.1f, "
      "\"cpu_share\": %.4f, \"late_max_us\": %lld, \"late_p99_us\": %lld, "
      "\"late_mean_us\": %.2f, "
      "\"envelope_bytes\": %zu}\n",
      opt.count, wall, cpu, static_cast<double>(opt.count) / wall, wall > 0 ? cpu / wall : 0.0,
      static_cast<long long>(late_max_us), static_cast<long long>(late_p99_us),
      late_sum_us / static_cast<double>(opt.count), envelope_bytes);
  std::fflush(stdout);

  // Drain until the client closes (or the linger ends), so the client sees every frame.
  char sink[65536];
  const std::int64_t linger_end =
      monotonic_us() + static_cast<std::int64_t>(opt.linger_s) * 1000000;
  while (monotonic_us() < linger_end) {
    if (!wait_readable(fd, 200)) continue;
    const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    if (r <= 0) break;
    // A close frame from the client: answer it (status 1000) so that a client which waits for
    // the closing handshake returns at once.
    if ((static_cast<unsigned char>(sink[0]) & 0x0F) == 0x8) {
      const char close_frame[] = {static_cast<char>(0x88), 2, static_cast<char>(0x03),
                                  static_cast<char>(0xE8)};
      ::send(fd, close_frame, sizeof close_frame, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
  return 0;
}
