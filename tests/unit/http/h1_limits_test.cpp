// The HTTP/1.1 codec and the listener against hostile peers: the read time limits, the trailer
// limit, Transfer-Encoding framing, a handler that throws, and the TLS 1.2 suites on offer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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
  static Limited* s = new Limited;  // lives until the process ends, like the listeners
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
