// HTTP/1.1 and listener attacks: oversized and flooded chunk trailers, request smuggling through
// Transfer-Encoding, silent sockets past the descriptor limit, heads sent a byte at a time, bodies
// that never come, come a byte at a time or stop one byte short, responses to peers that read
// nothing, and one peer address opening more connections than it may hold.
// Raw loopback sockets, since no client library sends these bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostile/attacks.hpp"

namespace qm::hostile {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A blocking loopback connection with send and receive time-outs; -1 on failure.
int connect_to(std::uint16_t port, int timeout_ms = 5000) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all of `bytes`; false when the peer stopped taking them (closed, reset, or the time-out).
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or the receive time-out passes).
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads one response with a Content-Length body; empty when none came.
std::string read_response(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      std::size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t k = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++k;
  return k;
}

std::string normal_get(const Target& t, bool keep_alive) {
  return "GET " + t.small_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vault-Token: " + t.token + "\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// One chunked POST whose trailer holds a single field of 70,000 bytes: Beast's field container
// cannot hold it and used to throw out of the worker thread.
void long_trailer_field(const Target& t) {
  int fd = connect_to(t.port);
  ASSERT_GE(fd, 0);
  send_all(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nx: " +
                   std::string(70000, 'a') + "\r\n\r\n");
  std::string answer = read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
}

// Four connections, each sending a trailer of many small fields, up to 24 MB each. The server must
// refuse each once its fields pass the header limit and stop taking the bytes.
void trailer_flood(const Target& t) {
  constexpr std::size_t kPerConnection = 24 << 20;
  std::string fields;
  for (int i = 0; i < 4096; ++i) fields += "f" + std::to_string(i) + ": v\r\n";
  std::vector<std::thread> senders;
  std::vector<std::string> answers(4);
  std::vector<std::size_t> sent(4, 0);
  auto start = Clock::now();
  for (int c = 0; c < 4; ++c) {
    senders.emplace_back([&, c] {
      int fd = connect_to(t.port, 2000);
      if (fd < 0) return;
      // Like a client that reads while it uploads: an early answer stops the upload.
      char buf[4096];
      ssize_t n = 0;
      if (send_all(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n")) {
        while (sent[c] < kPerConnection && seconds_since(start) < 20 && send_all(fd, fields)) {
          sent[c] += fields.size();
          if ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) break;
        }
      }
      if (n > 0) answers[c].assign(buf, static_cast<std::size_t>(n));
      answers[c] += read_to_end(fd);
      ::close(fd);
    });
  }
  for (auto& s : senders) s.join();
  std::size_t total = 0;
  for (int c = 0; c < 4; ++c) {
    total += sent[c];
    EXPECT_TRUE(answers[c].starts_with("HTTP/1.1 431 ")) << c << ": " << answers[c].substr(0, 200);
  }
  std::printf("[trailer flood] %.1f MB sent in %.2f s\n", static_cast<double>(total) / 1e6,
              seconds_since(start));
}

// Transfer-Encoding values that do not frame a body the way a front end that honours them would.
// Each request carries a chunk that holds a second, smuggled request: one answer must come, the
// refusal, and the connection must close.
void transfer_encoding_smuggling(const Target& t) {
  const std::string smuggled = "GET /v1/sys/seal-status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::string body = std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  struct Case {
    const char* version;
    const char* coding;
    const char* status;
  };
  const Case cases[] = {
      {"1.1", "chunked, chunked", "400"}, {"1.1", "xchunked", "400"}, {"1.1", "chunked, gzip", "400"},
      {"1.1", "gzip, chunked", "501"},    {"1.1", "chunked,", "400"}, {"1.0", "chunked", "400"},
  };
  for (const Case& c : cases) {
    int fd = connect_to(t.port);
    ASSERT_GE(fd, 0);
    send_all(fd, std::string("POST /v1/sys/seal-status HTTP/") + c.version +
                     "\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + body);
    std::string answer = read_to_end(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + " "))
        << c.version << " " << c.coding << ": " << answer.substr(0, 200);
    EXPECT_EQ(count_of(answer, "HTTP/1."), 1u) << c.version << " " << c.coding << ": " << answer;
  }
}

// Thousands of connections that never send a byte, against a server whose descriptor limit was
// lowered to 1024 for the attack. Connections past the reserve are closed at once, and a client
// connected before the flood is still served from the database.
void silent_sockets(const Target& t) {
  constexpr int kSockets = 3000;
  rlimit old{};
  ASSERT_EQ(::prlimit(t.pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit lowered{1024, old.rlim_max};
  ASSERT_EQ(::prlimit(t.pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  int early = connect_to(t.port, 2000);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(send_all(early, normal_get(t, true)));
  EXPECT_TRUE(read_response(early).starts_with("HTTP/1.1 200 "));

  std::vector<int> silent;
  silent.reserve(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    int fd = connect_to(t.port, 2000);
    if (fd < 0) break;
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets the listener accept them all
  std::size_t closed = 0;
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
  }

  auto start = Clock::now();
  int late = connect_to(t.port, 2000);
  std::string late_answer;
  if (late >= 0 && send_all(late, normal_get(t, false))) late_answer = read_to_end(late);
  double late_wait = seconds_since(start);
  if (late >= 0) ::close(late);
  start = Clock::now();
  bool sent = send_all(early, normal_get(t, false));
  std::string answer = sent ? read_response(early) : std::string();
  double early_wait = seconds_since(start);

  for (int fd : silent) ::close(fd);
  ::close(early);
  ::prlimit(t.pid, RLIMIT_NOFILE, &old, nullptr);

  std::printf(
      "[silent sockets] %zu opened, %zu closed at once by the server; client connected before: %.3f s (%s); "
      "new client: %.3f s (%s)\n",
      silent.size(), closed, early_wait, answer.substr(0, 12).c_str(), late_wait,
      late_answer.empty() ? "no answer" : late_answer.substr(0, 12).c_str());
  EXPECT_EQ(silent.size(), static_cast<std::size_t>(kSockets));
  EXPECT_GT(closed, 0u) << "no connection was refused past the descriptor reserve";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
}

// Two hundred connections each sending a request head one byte every 50 ms for 3 s; a normal
// client is served meanwhile.
void slow_heads(const Target& t) {
  constexpr int kConnections = 200;
  const std::string head = "GET " + t.small_path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_to(t.port, 2000);
    if (fd >= 0) fds.push_back(fd);
  }
  auto start = Clock::now();
  std::size_t at = 0;
  double normal_wait = -1;
  std::string normal_answer;
  while (seconds_since(start) < 3 && at < head.size()) {
    for (int fd : fds) send_all(fd, head.substr(at, 1));
    ++at;
    if (normal_wait < 0 && seconds_since(start) > 1) {
      auto asked = Clock::now();
      int fd = connect_to(t.port, 2000);
      if (fd >= 0 && send_all(fd, normal_get(t, false))) normal_answer = read_to_end(fd);
      if (fd >= 0) ::close(fd);
      normal_wait = seconds_since(asked);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : fds) ::close(fd);
  std::printf("[slow heads] %zu connections, %zu bytes each; normal client meanwhile: %.3f s\n", fds.size(),
              at, normal_wait);
  EXPECT_TRUE(normal_answer.starts_with("HTTP/1.1 200 ")) << normal_answer.substr(0, 200);
}

// A blocking loopback connection from the local address `source` (127.0.0.0/8); -1 on failure.
int connect_from(const char* source, std::uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// What one server-ended connection answered: its first bytes, read without waiting.
std::string answered(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string body_post_head(bool chunked, std::size_t length) {
  return "POST /v1/secret/data/app/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(length) + "\r\n") +
         "\r\n";
}

// Opens `count` connections, each sending a POST head that announces a body (every other one
// chunked) and then `first` bytes of it. Returns the sockets (a failed one is -1).
std::vector<int> open_bodies(const Target& t, int count, std::size_t length, std::size_t first) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    bool chunked = i % 2 == 1;
    int fd = connect_to(t.port, 2000);
    std::string wire = body_post_head(chunked, length);
    if (first > 0) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", length);
      if (chunked) wire += size;
      wire.append(first, 'b');
    }
    if (fd >= 0 && !send_all(fd, wire)) {
      ::close(fd);
      fd = -1;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Waits until the server has ended every connection of `fds` or `limit` passes, calling `tick` with
// the open ones on each round; counts the answers that start with `status`. Closes the sockets.
Observed watch_bodies(const Target& t, const char* row, std::vector<int>& fds, double limit, const char* status,
                      const std::function<void(int fd)>& tick = {}) {
  std::vector<bool> ended(fds.size(), false);
  std::size_t with_status = 0;
  Observed o = observe(t, limit + 10, 2, [&] {
    bool all = true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (ended[i] || fds[i] < 0) continue;
      if (ended_by_server(fds[i])) {
        ended[i] = true;
        if (answered(fds[i]).starts_with(status)) ++with_status;
        continue;
      }
      all = false;
      if (tick) tick(fds[i]);
    }
    return all;
  });
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  char what[160];
  std::snprintf(what, sizeof what, "%zu connections ended by the server, %zu answered %s", fds.size(),
                with_status, status);
  report(row, what, o, limit);
  EXPECT_TRUE(o.done) << "connections still open after " << limit + 10 << " s";
  EXPECT_EQ(with_status, fds.size());
  return o;
}

// Request heads that announce a body (Content-Length, and chunked) and then send none: each ends
// with 408 once no body byte came for 30 s.
void silent_bodies(const Target& t) {
  auto fds = open_bodies(t, 200, 1000, 0);
  watch_bodies(t, "H1SilentBody", fds, 30, "HTTP/1.1 408 ");
}

// Bodies of 1,000,000 bytes (Content-Length, and chunked) sent a byte every 5 s: never idle for
// 30 s, each ends with 408 once 120 s have passed since its head.
void slow_bodies(const Target& t) {
  auto fds = open_bodies(t, 100, 1000000, 1);
  std::unordered_map<int, Clock::time_point> last;
  for (int fd : fds) last[fd] = Clock::now();
  watch_bodies(t, "H1SlowBody", fds, 120, "HTTP/1.1 408 ", [&](int fd) {
    auto& at = last[fd];
    if (Clock::now() - at < std::chrono::seconds(5)) return;
    at = Clock::now();
    send_all(fd, "b");
  });
}

// The memory bounds of two rows, during the attack and after it (freed memory stays with the
// process): the body budget (256 MiB) over the server's own, and 60 responses of about 4 MB held.
constexpr std::size_t kBodyShortBound = 450, kSlowReaderBound = 600;

// Bodies of 2 MiB whose last byte never comes. The process holds at most its body budget (256 MiB)
// of them: the rest are refused with 503 at once, the held ones end with 408 after 30 s.
void body_one_byte_short(const Target& t) {
  constexpr std::size_t kLength = 2 << 20;
  constexpr int kConnections = 200;  // 400 MiB announced
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_to(t.port, 2000);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string body(kLength - 1, 'b');
  std::vector<std::thread> senders;
  for (int k = 0; k < 8; ++k)
    senders.emplace_back([&, k] {
      for (std::size_t i = k; i < fds.size(); i += 8)
        if (send_all(fds[i], body_post_head(false, kLength))) send_all(fds[i], body);  // a refused one stops early
    });
  for (auto& s : senders) s.join();
  std::vector<bool> ended(fds.size(), false);
  std::size_t refused = 0, timed_out = 0;
  Observed o = observe(t, 40, 2, [&] {
    bool all = true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (ended[i]) continue;
      if (!ended_by_server(fds[i])) {
        all = false;
        continue;
      }
      ended[i] = true;
      std::string a = answered(fds[i]);
      refused += a.starts_with("HTTP/1.1 503 ");
      timed_out += a.starts_with("HTTP/1.1 408 ");
    }
    return all;
  });
  for (int fd : fds) ::close(fd);
  char what[160];
  std::snprintf(what, sizeof what, "%d connections ended: %zu refused with 503, %zu answered 408", kConnections,
                refused, timed_out);
  report("H1BodyOneByteShort", what, o, 30);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(refused + timed_out, fds.size());
  EXPECT_GT(refused, 0u) << "the body budget refused nothing";
  EXPECT_LT(o.peak_rss_mib, kBodyShortBound + kSanitizerAllowanceMiB);
}

// Four pipelined GETs of the 1.5 MB secret (more than the kernel's buffers take) on connections with
// a 4 KiB receive buffer that read nothing, or one byte a second: the server abandons each
// response after 30 s without 16 KiB of progress.
void slow_readers(const Target& t) {
  constexpr int kConnections = 60;
  const std::size_t base = socket_count(t.pid);
  const std::string get = "GET " + t.large_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vault-Token: " + t.token +
                          "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_from("127.0.0.1", t.port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get + get + get + get));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t held = socket_count(t.pid) - base;
  auto last = Clock::now();
  // The normal client is asked once the responses are held (the attack's reads are served first).
  Observed o = observe(t, 45, 10, [&] {
    if (Clock::now() - last >= std::chrono::seconds(1)) {
      last = Clock::now();
      char byte;
      for (std::size_t i = 1; i < fds.size(); i += 2) (void)::recv(fds[i], &byte, 1, MSG_DONTWAIT);
    }
    return socket_count(t.pid) <= base;
  });
  for (int fd : fds) ::close(fd);
  char what[160];
  std::snprintf(what, sizeof what, "%zu held responses (half read a byte a second) closed by the server", held);
  report("H1SlowReader", what, o, 30);
  EXPECT_TRUE(o.done);
  EXPECT_LT(o.peak_rss_mib, kSlowReaderBound + kSanitizerAllowanceMiB);
}

// 1,100 silent connections from 127.0.0.3, past its limit of 1,024: the rest are closed at accept,
// while a client from 127.0.0.2 is served.
void one_peer_many_connections(const Target& t) {
  constexpr int kConnections = 1100, kLimit = 1024;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_from("127.0.0.3", t.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::size_t closed = 0;
  Observed o = observe(t, 5, 0, [&] {
    closed = 0;
    for (int fd : fds) closed += ended_by_server(fd);
    return closed >= kConnections - kLimit;
  });
  auto start = Clock::now();
  int other = connect_from("127.0.0.2", t.port);
  std::string answer;
  if (other >= 0 && send_all(other, "GET /v1/sys/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    answer = read_to_end(other);
  double other_wait = seconds_since(start);
  if (other >= 0) ::close(other);
  int more = connect_from("127.0.0.3", t.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool more_closed = more >= 0 && ended_by_server(more);
  if (more >= 0) ::close(more);
  for (int fd : fds) ::close(fd);
  char what[200];
  std::snprintf(what, sizeof what,
                "%zu of %d connections from 127.0.0.3 closed at accept; 127.0.0.2 served in %.3f s (%s)", closed,
                kConnections, other_wait, answer.substr(0, 12).c_str());
  report("ListenerOnePeerManyConnections", what, o, 1);
  EXPECT_EQ(closed, static_cast<std::size_t>(kConnections - kLimit));
  EXPECT_TRUE(more_closed) << "a connection past the limit stayed open";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
}

}  // namespace

std::vector<Attack> h1_attacks() {
  return {
      {"H1TrailerField70000Bytes", 200, long_trailer_field},
      {"H1TrailerFlood", 150, trailer_flood},  // kept whole, 96 MB of fields grew it past 180 MiB
      {"H1TransferEncodingSmuggling", 200, transfer_encoding_smuggling},
      {"ListenerSilentSockets", 200, silent_sockets},
      {"H1SlowHeads", 200, slow_heads},
      {"H1SilentBody", 200, silent_bodies},
      {"H1SlowBody", 200, slow_bodies},
      {"H1BodyOneByteShort", kBodyShortBound, body_one_byte_short},
      {"H1SlowReader", kSlowReaderBound, slow_readers},
      {"ListenerOnePeerManyConnections", 200, one_peer_many_connections},
  };
}

}  // namespace qm::hostile
