// The HTTP/1.1 codec and the listener against hostile peers: the read time limits, the body time
// limits, send progress and the body budget, the connections of one peer, the trailer limit,
// Transfer-Encoding framing, a handler that throws, and the TLS 1.2 suites on offer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "unit/http/fixture.hpp"
#include "unit/support/log_capture.hpp"

namespace qm::http::test {
namespace {

using namespace std::chrono_literals;

ServerOptions limits(std::chrono::milliseconds first, std::chrono::milliseconds head,
                     std::chrono::milliseconds idle) {
  ServerOptions o;
  o.first_request_timeout = first;
  o.head_timeout = head;
  o.idle_timeout = idle;
  return o;
}

// Listeners with short read limits: one where every limit is short, one where only the head
// limits are (so that an idle limit cannot be what closes a connection).
struct Limited {
  Seen seen;
  std::uint16_t all_short = start_plain(seen, limits(300ms, 300ms, 300ms));
  std::uint16_t all_short_tls = start_tls(seen, limits(300ms, 300ms, 300ms));
  std::uint16_t head_short = start_plain(seen, limits(300ms, 300ms, 60s));
  std::uint16_t defaults = start_plain(seen);
};

Limited& servers() {
  static Limited* s = new Limited;  // never destroyed: its listeners use it until the program ends them
  return *s;
}

// Reads until the peer closes: the bytes it sent meanwhile, and whether it closed (rather than
// leaving the connection open past the 5 s receive time-out).
struct Ending {
  std::string bytes;
  bool closed = false;
};
Ending read_until_closed(int fd) {
  Ending e;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) e.closed = true;
    if (n <= 0) return e;
    e.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

int count_of_hello(const std::string& text) {
  int k = 0;
  for (auto p = text.find("hello"); p != std::string::npos; p = text.find("hello", p + 1)) ++k;
  return k;
}

// Sends `bytes` to the listener with default limits, ends the sending side, and reads to the end.
Ending send_then_end(const std::string& bytes) {
  int fd = connect_loopback(servers().defaults);
  if (fd < 0) return {};
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  Ending e = read_until_closed(fd);
  ::close(fd);
  return e;
}

// ---- Read time limits --------------------------------------------------------------------------

TEST(ReadLimits, ConnectionWithoutACompleteFirstHeadIsClosedWithoutAnAnswer) {
  // Nothing at all, the start of an HTTP/2 preface (still being sniffed), the start of a head.
  for (std::string prefix : {"", "PRI * HTTP/2.0\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    int fd = connect_loopback(servers().all_short);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, prefix));
    Ending e = read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(e.closed) << "after \"" << prefix << "\"";
    EXPECT_EQ(e.bytes, "") << "after \"" << prefix << "\"";
  }
}

TEST(ReadLimits, HeadSentByteByByteIsCutOffOnAFreshAndOnAKeptAliveConnection) {
  for (bool after_a_response : {false, true}) {
    int fd = connect_loopback(servers().head_short);
    ASSERT_GE(fd, 0);
    if (after_a_response) {
      ASSERT_TRUE(send_all(fd, kGet));
      ASSERT_NE(recv_until(fd, "hello").find("hello"), std::string::npos);
    }
    // One byte every 50 ms of a head that never ends, for at most 3 s: only the head limit can
    // close the connection meanwhile (the idle limit of this listener is a minute).
    bool cut_off = false;
    for (int i = 0; i < 60 && !cut_off; ++i) {
      cut_off = !send_all(fd, i == 0 ? "G" : "x");
      char byte;
      ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      cut_off = cut_off || n == 0;
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
    EXPECT_TRUE(cut_off) << (after_a_response ? "kept-alive connection" : "fresh connection");
  }
}

TEST(ReadLimits, KeptAliveConnectionServesWithinItsIdleLimitThenCloses) {
  int fd = connect_loopback(servers().all_short);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, kGet));
  ASSERT_NE(recv_until(fd, "hello").find("hello"), std::string::npos);
  ASSERT_TRUE(send_all(fd, kGet));  // at once: well within the idle limit
  ASSERT_NE(recv_until(fd, "hello").find("hello"), std::string::npos);
  Ending e = read_until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(e.bytes, "");
}

TEST(ReadLimits, TlsConnectionSilentAfterTheHandshakeIsClosed) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = connect_loopback(servers().all_short_tls);
  ASSERT_GE(fd, 0);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  char buf[64];
  int n = SSL_read(ssl, buf, sizeof buf);  // returns when the server closes (or after 5 s)
  int err = SSL_get_error(ssl, n);
  bool timed_out = err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_LE(n, 0);
  EXPECT_FALSE(timed_out) << "the connection was still open after 5 s";
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

// ---- Body time limits, send progress, body budget ----------------------------------------------

// A listener whose bodies must bring a byte every 300 ms and be complete within 1 s, and whose
// responses must make 16 KiB of progress every 500 ms; /large answers 8 MiB.
std::uint16_t slow_peer_port() {
  static Seen seen;
  static const std::uint16_t port = [] {
    ServerOptions o;
    o.body_idle_timeout = 300ms;
    o.body_timeout = 1000ms;
    o.send_timeout = 500ms;
    Handler echo = test_handler(seen);
    return start_plain(
        [echo](Request& r) -> boost::asio::awaitable<Response> {
          if (r.path != "/large") co_return co_await echo(r);
          Response res;
          res.body.assign(8 << 20, 'L');
          co_return res;
        },
        o);
  }();
  return port;
}

TEST(BodyLimits, BodyThatStopsOrTricklesEndsWith408AndTheConnectionCloses) {
  struct Case {
    const char* name;
    const char* path;  // /echo reads the body; /nobody leaves it to be drained
    bool chunked;
    bool trickle;  // a byte every 100 ms: never idle, but never complete in time
  };
  const Case cases[] = {
      {"silent, read", "/echo", false, false},        {"silent chunked, read", "/echo", true, false},
      {"silent, drained", "/nobody", false, false},   {"silent chunked, drained", "/nobody", true, false},
      {"trickled, read", "/echo", false, true},       {"trickled chunked, read", "/echo", true, true},
      {"trickled, drained", "/nobody", false, true},
  };
  for (const Case& c : cases) {
    int fd = connect_loopback(slow_peer_port());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\n" +
                       (c.chunked ? "Transfer-Encoding: chunked\r\n\r\n1000\r\n" : "Content-Length: 4096\r\n\r\n");
    ASSERT_TRUE(send_all(fd, head));
    std::string got;
    char buf[4096];
    for (int i = 0; i < 40; ++i) {  // at most 4 s
      if (c.trickle && !send_all(fd, "b")) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(100ms);
    }
    Ending e = read_until_closed(fd);
    ::close(fd);
    got += e.bytes;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(e.closed) << c.name;
  }
  // A body that comes within the limits is read as ever, and the connection stays.
  int fd = connect_loopback(slow_peer_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(send_all(fd, "c" + kGet));
  std::string both = recv_until(fd, "hello");
  ::close(fd);
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\n")) << both;
  EXPECT_NE(both.find("POST /echo - v11 3"), std::string::npos) << both;
}

TEST(BodyLimits, ResponseToAPeerThatTakesTooLittleIsAbandoned) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pace;  // between reads of `bytes` bytes
    std::size_t bytes;
    bool abandoned;
  };
  const Case cases[] = {
      {"reads nothing", 10000ms, 0, true},
      {"reads a byte every 20 ms", 20ms, 1, true},
      {"reads as it comes", 1ms, 64 * 1024, false},
  };
  for (const Case& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // so that the kernel's buffers hold little of the response
    if (c.abandoned) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(slow_peer_port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(send_all(fd, "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::size_t got = 0;
    bool ended = false;
    std::vector<char> buf(64 * 1024);
    auto start = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - start < 3s) {
      std::this_thread::sleep_for(std::min(c.pace, 100ms));
      if (c.bytes == 0) continue;
      ssize_t n = ::recv(fd, buf.data(), c.bytes, MSG_DONTWAIT);
      if (n > 0) got += static_cast<std::size_t>(n);
      ended = n == 0 || (n < 0 && errno != EAGAIN);
    }
    // Whatever the server wrote before it gave up is still there, then its end.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; !ended && (n = ::recv(fd, buf.data(), buf.size(), 0)) >= 0;) {
      got += static_cast<std::size_t>(n);
      ended = n == 0;
    }
    ::close(fd);
    EXPECT_TRUE(ended) << c.name;
    if (c.abandoned)
      EXPECT_LT(got, std::size_t{8 << 20}) << c.name << ": the whole response was sent";
    else
      EXPECT_GT(got, std::size_t{8 << 20}) << c.name << ": the response was cut short";
  }
}

TEST(BodyLimits, BodyPastTheProcessBudgetIsRefusedWith503) {
  // 3 MiB for the whole process: a held body of 2 MiB less a byte leaves no room for a second one
  // (refused once its bytes pass the budget); a listener with 1 MiB finds the budget full at once.
  static Seen seen;
  ServerOptions o;
  o.body_budget = 3 << 20;
  static const std::uint16_t port = start_plain(seen, o);
  o.body_budget = 1 << 20;
  static const std::uint16_t full = start_plain(seen, o);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n";
  // Announcing takes nothing from the budget.
  int announced = connect_loopback(port);
  ASSERT_TRUE(send_all(announced, head));
  int held = connect_loopback(port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(send_all(held, head + std::string((2 << 20) - 1, 'b')));
  std::this_thread::sleep_for(200ms);
  struct Case {
    const char* name;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"past the budget", port}, Case{"budget full", full}}) {
    int fd = connect_loopback(c.port);
    ASSERT_GE(fd, 0);
    send_all(fd, head + std::string(2 << 20, 'b'));  // may stop early: the server stops reading
    Ending e = read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(e.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << c.name << ": " << e.bytes;
    EXPECT_TRUE(e.closed) << c.name;
  }
  // Requests without a body need no room; a closed connection gives its bytes back.
  int plain = connect_loopback(full);
  ASSERT_TRUE(send_all(plain, kGet));
  EXPECT_NE(recv_until(plain, "hello").find("hello"), std::string::npos);
  ::close(plain);
  ::close(held);
  ::close(announced);
  std::this_thread::sleep_for(200ms);
  int again = connect_loopback(port);
  ASSERT_TRUE(send_all(again, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\nConnection: close\r\n\r\n" +
                                  std::string(2 << 20, 'b')));
  Ending ok = read_until_closed(again);
  ::close(again);
  EXPECT_TRUE(ok.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << ok.bytes.substr(0, 100);
}

// ---- Connections per peer ------------------------------------------------------------------------

// A connection from the loopback address `source`; -1 on failure.
int connect_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PeerLimit, OnePeerHoldsAtMostItsLimitUnlessItIsATrustedProxy) {
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    bool refused;
  };
  const Case cases[] = {
      {"untrusted peer", {}, true},
      {"trusted proxy", {"127.0.0.9", "127.0.0.5"}, false},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.max_peer_connections = 3;
    o.trusted_proxies = c.trusted;
    static Seen seen;
    const std::uint16_t port = start_plain(seen, o);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(connect_from("127.0.0.5", port));
      ASSERT_GE(held.back(), 0);
    }
    // The fourth from the same address, and one from another address.
    int fourth = connect_from("127.0.0.5", port);
    int other = connect_from("127.0.0.6", port);
    ASSERT_GE(fourth, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(other, kGet));
    EXPECT_NE(recv_until(other, "hello").find("hello"), std::string::npos) << c.name;
    send_all(fourth, kGet);
    std::string answer = recv_until(fourth, "hello");
    EXPECT_EQ(answer.find("hello") == std::string::npos, c.refused) << c.name << ": " << answer;
    // A place given back is taken again.
    ::close(held[0]);
    std::this_thread::sleep_for(100ms);
    int again = connect_from("127.0.0.5", port);
    ASSERT_TRUE(send_all(again, kGet));
    EXPECT_NE(recv_until(again, "hello").find("hello"), std::string::npos) << c.name;
    for (int fd : {fourth, other, again, held[1], held[2]}) ::close(fd);
  }
}

// ---- Trailer limit -----------------------------------------------------------------------------

std::string chunked_post(const std::string& path, const std::string& extra_header,
                         const std::string& trailer) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra_header + "Transfer-Encoding: chunked\r\n\r\n" +
         "3\r\nabc\r\n0\r\n" + trailer + "\r\n";
}

std::string small_fields(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "t" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(TrailerLimit, TrailerCountsWithTheHeaderAgainstOneLimit) {
  const std::string big_header = "X-Big: " + std::string(40 * 1024, 'h') + "\r\n";
  struct Case {
    const char* name;
    std::string header;
    std::string trailer;
    bool refused;
  };
  const Case cases[] = {
      {"small trailer", "", "x: 1\r\n", false},
      {"header and trailer within the limit", big_header, small_fields(20 * 1024), false},
      {"header and trailer past the limit", big_header, small_fields(30 * 1024), true},
      {"one trailer field of 70,000 bytes", "", "x: " + std::string(70000, 'a') + "\r\n", true},
      {"a megabyte of small trailer fields", "", small_fields(1 << 20), true},
  };
  for (const Case& c : cases) {
    for (std::string path : {"/echo", "/nobody"}) {
      int fd = connect_loopback(servers().defaults);
      ASSERT_GE(fd, 0);
      send_all(fd, chunked_post(path, c.header, c.trailer) + kGet);
      std::string got = c.refused ? read_until_closed(fd).bytes : recv_until(fd, "hello");
      ::close(fd);
      if (c.refused) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << c.name << " " << path << ": " << got.substr(0, 200);
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << " " << path;
        EXPECT_EQ(got.find("hello"), std::string::npos) << c.name << " " << path;
      } else {
        std::string first = path == "/echo" ? "HTTP/1.1 200 " : "HTTP/1.1 415 ";
        EXPECT_TRUE(got.starts_with(first)) << c.name << " " << path << ": " << got.substr(0, 200);
        if (path == "/echo") {
          EXPECT_NE(got.find("POST /echo - v11 3"), std::string::npos) << c.name;
        }
        EXPECT_NE(got.find("hello"), std::string::npos)
            << c.name << " " << path << ": the connection went on";
      }
    }
  }
}

// ---- Transfer-Encoding framing -----------------------------------------------------------------

TEST(Framing, OnlyOneChunkedCodingFromHttp11OnFramesABody) {
  struct Case {
    const char* version;
    std::string codings;  // Transfer-Encoding lines
    const char* answer;   // start of the only answer
  };
  const Case cases[] = {
      {"1.1", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 "},
      {"1.1", "Transfer-Encoding: Chunked\r\n", "HTTP/1.1 200 "},
      {"1.1", "Transfer-Encoding:  chunked \r\n", "HTTP/1.1 200 "},
      {"1.1", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 "},
      {"1.1", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400 "},
      {"1.1", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 "},
      {"1.1", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 "},
      {"1.1", "Transfer-Encoding: ,chunked\r\n", "HTTP/1.1 400 "},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 "},
      {"1.0", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
  };
  // The body is one chunk holding a second request, which must never be answered.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "23\r\n" + smuggled + "\r\n0\r\n\r\n";
  ASSERT_EQ(smuggled.size(), 0x23u);
  for (const Case& c : cases) {
    Ending e = send_then_end(std::string("POST /echo HTTP/") + c.version + "\r\nHost: x\r\n" + c.codings +
                             "\r\n" + body);
    EXPECT_TRUE(e.bytes.starts_with(c.answer)) << c.version << " " << c.codings << e.bytes.substr(0, 200);
    EXPECT_EQ(e.bytes.find("HTTP/1.1", 1), std::string::npos) << c.version << " " << c.codings << e.bytes;
    EXPECT_TRUE(e.closed);
    if (std::string(c.answer) == "HTTP/1.1 200 ") {
      EXPECT_NE(e.bytes.find("POST /echo - v11 35"), std::string::npos) << c.codings;
    }
  }
}

// Persistence follows the first Connection field only, as it always has.
TEST(Framing, FirstConnectionFieldDecidesWhetherTheConnectionStays) {
  struct Case {
    const char* version;
    const char* fields;
    bool stays;
  };
  const Case cases[] = {
      {"1.1", "", true},
      {"1.1", "Connection: close\r\n", false},
      {"1.1", "Connection: keep-alive, Close\r\n", false},
      {"1.1", "Proxy-Connection: close\r\n", true},
      {"1.1", "Connection: keep-alive\r\nConnection: close\r\n", true},
      {"1.0", "", false},
      {"1.0", "Connection: Keep-Alive\r\n", true},
  };
  for (const Case& c : cases) {
    Ending e =
        send_then_end(std::string("GET / HTTP/") + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n" + kGet);
    EXPECT_EQ(count_of_hello(e.bytes), c.stays ? 2 : 1) << c.version << " " << c.fields << e.bytes;
  }
}

// ---- Failures ----------------------------------------------------------------------------------

TEST(Failures, HandlerExceptionIsLoggedAndEndsOnlyItsConnection) {
  qm::test::LogCapture log;
  int fd = connect_loopback(servers().defaults);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  Ending e = read_until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(e.bytes, "");
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log.any(" WARN http::server: connection failed error=handler failed on purpose");
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(request(Mode::H1, servers().defaults, "/").body, "hello");
}

// ---- TLS 1.2 suites ----------------------------------------------------------------------------

// Whether a TLS 1.2 handshake offering only `suite` completes with the listener.
bool tls12_handshake(std::uint16_t port, const char* suite) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 0);
  bool ok = false;
  if (SSL_CTX_set_cipher_list(ctx, suite) == 1) {
    SSL* ssl = SSL_new(ctx);
    int fd = connect_loopback(port);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
  } else {
    ADD_FAILURE() << "the client library does not know " << suite;
  }
  SSL_CTX_free(ctx);
  return ok;
}

TEST(Tls12Suites, OnlyEcdheWithAeadIsAccepted) {
  std::uint16_t port = servers().all_short_tls;
  for (const char* suite :
       {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"})
    EXPECT_TRUE(tls12_handshake(port, suite)) << suite;
  for (const char* suite : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                            "ECDHE-ECDSA-AES256-SHA384", "AES128-GCM-SHA256", "AES256-SHA"})
    EXPECT_FALSE(tls12_handshake(port, suite)) << suite;
}

}  // namespace
}  // namespace qm::http::test
