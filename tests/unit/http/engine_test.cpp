// The listener and both codecs over real loopback connections: libcurl in all four modes, and raw
// sockets where the exact bytes on the wire matter.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "unit/http/fixture.hpp"
#include "unit/http/h2_client.hpp"

namespace qm::http::test {
namespace {

struct Servers {
  Seen seen;
  std::uint16_t plain = start_plain(seen);
  std::uint16_t tls = start_tls(seen);
  std::uint16_t port(Mode m) const { return (m == Mode::TlsH1 || m == Mode::TlsH2) ? tls : plain; }
};

Servers& servers() {
  static Servers* s = new Servers;  // never destroyed: its listeners use it until the program ends them
  return *s;
}

int expected_version(Mode m) { return (m == Mode::H2PriorKnowledge || m == Mode::TlsH2) ? 20 : 11; }

class EveryMode : public ::testing::TestWithParam<Mode> {};

TEST_P(EveryMode, SameRequestSameAnswer) {
  Mode m = GetParam();
  std::string body = "abc";
  auto r = request(m, servers().port(m), "/echo?x=1&y", &body);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.version, expected_version(m));
  int v = expected_version(m);
  EXPECT_EQ(r.body, "POST /echo x=1&y v" + std::to_string(v) + " 3");

  auto plain = request(m, servers().port(m), "/echo");
  EXPECT_EQ(plain.body, "GET /echo - v" + std::to_string(v) + " 0");
}

TEST_P(EveryMode, BodyLimitExactAcceptedOneMoreRefused) {
  Mode m = GetParam();
  std::string exact(kBodyLimit, 'a');
  auto ok = request(m, servers().port(m), "/echo", &exact);
  ASSERT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.ends_with(" " + std::to_string(kBodyLimit)));

  std::string over(kBodyLimit + 1, 'a');
  auto refused = request(m, servers().port(m), "/echo", &over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");

  // Without a declared length (chunked on HTTP/1.1) the limit holds as well.
  auto chunked = request(m, servers().port(m), "/echo", &over, {"Transfer-Encoding: chunked"});
  if (expected_version(m) == 11) {
    EXPECT_EQ(chunked.status, 413);
  }
}

TEST_P(EveryMode, UnreadLargeBodyIsRefusedByTheHandlerNotTheLimit) {
  Mode m = GetParam();
  // Over the limit, but within what is taken and dropped after the answer (see the raw-client
  // test below for an upload that is reset).
  std::string over(kBodyLimit + kBodyLimit / 2, 'b');
  auto r = request(m, servers().port(m), "/nobody", &over);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "refused");
  // A success answered before the upload ended. (HTTP/2 is covered with the raw client in
  // Http2.EarlyAnswerWaitsForAShortUploadToEnd: curl 7.88 stops uploading on an early answer and
  // then waits for its own upload, whatever the server does.)
  if (expected_version(m) == 11) {
    std::string exact(kBodyLimit, 'c');
    auto early = request(m, servers().port(m), "/", &exact);
    EXPECT_EQ(early.exit_code, 0);
    EXPECT_EQ(early.body, "hello");
  }
  EXPECT_EQ(request(m, servers().port(m), "/").body, "hello");
}

TEST_P(EveryMode, HeadSendsLengthWithoutBody) {
  Mode m = GetParam();
  auto r = request(m, servers().port(m), "/", nullptr, {}, true);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, 200);
  // curl -I writes the header block as the output: nothing may follow it.
  EXPECT_TRUE(r.body.ends_with("\r\n\r\n")) << r.body;
  EXPECT_EQ(r.body.find("hello"), std::string::npos);
  std::string lower = r.headers;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_NE(lower.find("content-length: 5\r\n"), std::string::npos) << r.headers;
}

TEST_P(EveryMode, HeaderNamesLowerCaseInArrivalOrder) {
  Mode m = GetParam();
  auto r = request(m, servers().port(m), "/headers", nullptr, {"X-First: 1", "X-Second: two", "X-Third: 3"});
  auto first = r.body.find("x-first=1\n");
  auto second = r.body.find("x-second=two\n");
  auto third = r.body.find("x-third=3\n");
  ASSERT_NE(first, std::string::npos) << r.body;
  ASSERT_NE(second, std::string::npos) << r.body;
  ASSERT_NE(third, std::string::npos) << r.body;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(r.body.find("host="), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("peer=0"), std::string::npos) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode,
                         ::testing::Values(Mode::H1, Mode::H2PriorKnowledge, Mode::TlsH1, Mode::TlsH2),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

TEST(Tls, CertificateVerifiesForLocalhostAndAddress) {
  EXPECT_EQ(request(Mode::TlsH2, servers().tls, "/", nullptr, {}, false, "localhost").body, "hello");
  EXPECT_EQ(request(Mode::TlsH1, servers().tls, "/", nullptr, {}, false, "127.0.0.1").body, "hello");
}

std::string run_command(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Tls, AlpnWithoutOverlapOrWithoutAlpnGetsHttp1) {
  for (std::string alpn : {"-alpn spdy/3,foo", ""}) {
    std::string out = run_command("printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                                  "timeout 10 openssl s_client -quiet -ign_eof " + alpn +
                                  " -connect 127.0.0.1:" + std::to_string(servers().tls) + " 2>/dev/null");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << alpn << ": " << out;
    EXPECT_TRUE(out.ends_with("hello")) << out;
  }
}

TEST(Tls, PlainBytesOnTlsPortEndOnlyThatConnection) {
  int fd = connect_loopback(servers().tls);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  recv_until(fd, "never");
  ::close(fd);
  EXPECT_EQ(request(Mode::TlsH2, servers().tls, "/").body, "hello");
}

TEST(Listener, ServesIpv6LoopbackWithPeerAddress) {
  std::uint16_t port = start_plain_v6(servers().seen);
  ASSERT_NE(port, 0);
  std::string out = run_command("curl -sS -g 'http://[::1]:" + std::to_string(port) + "/headers' 2>&1");
  EXPECT_NE(out.find("host=[::1]:" + std::to_string(port)), std::string::npos) << out;
  std::lock_guard lock(servers().seen.mutex);
  ASSERT_FALSE(servers().seen.requests.empty());
  const auto& peer = servers().seen.requests.back().peer;
  EXPECT_TRUE(peer.ip.is_v6);
  std::array<std::uint8_t, 16> loop{};
  loop[15] = 1;
  EXPECT_EQ(peer.ip.bytes, loop);
}

// ---- HTTP/1.1 byte-level behaviour -------------------------------------------------------------

TEST(Http1, EverySplitPointOfARequest) {
  const std::string req =
      "POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  for (std::size_t split = 1; split < req.size(); ++split) {
    int fd = connect_loopback(servers().plain);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, req.substr(0, split)));
    std::this_thread::yield();
    ASSERT_TRUE(send_all(fd, req.substr(split)));
    std::string got = recv_until(fd, "v11 5", 2);
    ::close(fd);
    EXPECT_NE(got.find("POST /echo q=1 v11 5"), std::string::npos) << "split " << split << ": " << got;
    EXPECT_NE(got.find("POST /echo - v11 5"), std::string::npos) << "split " << split << ": " << got;
  }
}

TEST(Http1, PipelinedRequestsAnsweredInOrder) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(fd, batch));
  std::string got = recv_until(fd, "v11 0", 20);
  ::close(fd);
  std::size_t pos = 0;
  for (int i = 0; i < 20; ++i) {
    auto p = got.find("GET /echo n=" + std::to_string(i) + " v11 0", pos);
    ASSERT_NE(p, std::string::npos) << i << ": " << got;
    pos = p;
  }
}

// Bodies past what the socket takes at once (the rest written as the peer reads), between the
// copied-behind-the-head size and beyond it, pipelined, to a peer that reads only later.
std::string patterned_body(std::string_view path) {
  std::size_t size = path == "/big" ? 6u << 20 : path == "/mid" ? 16u << 10 : 20'000;
  std::string b(size, 'x');
  for (std::size_t i = 0; i < size; i += 997) b[i] = static_cast<char>('a' + (i / 997) % 26);
  return b;
}

boost::asio::awaitable<Response> patterned(Request& req) {
  Response r;
  r.body = patterned_body(req.path);
  co_return r;
}

const std::vector<std::string> kLatePaths = {"/big", "/mid", "/other", "/big"};

std::string late_batch() {
  std::string batch;
  for (const auto& p : kLatePaths) batch += "GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n";
  return batch;
}

// Reads the answers to late_batch() with `receive` (recv's contract) and checks them byte for byte.
void expect_late_answers(const std::function<long(char*, std::size_t)>& receive) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's writes fill the socket
  std::string got;
  std::size_t pos = 0;
  for (const auto& p : kLatePaths) {
    const std::string body = patterned_body(p);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    while (got.size() < pos + head.size() + body.size()) {
      char buf[65536];
      long n = receive(buf, sizeof buf);
      ASSERT_GT(n, 0) << p << " after " << got.size() << " bytes";
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(got.compare(pos, head.size(), head), 0) << p;
    ASSERT_EQ(got.compare(pos + head.size(), body.size(), body), 0) << p;
    pos += head.size() + body.size();
  }
  EXPECT_EQ(got.size(), pos);
}

TEST(Http1, LargeResponsesReachALateReaderWhole) {
  static const std::uint16_t port = start_plain(&patterned);
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, late_batch()));
  expect_late_answers([fd](char* buf, std::size_t size) { return static_cast<long>(::recv(fd, buf, size, 0)); });
  ::close(fd);
}

// A blocking TLS client on a loopback port, ALPN http/1.1; `version` (0: any) fixes the protocol
// version, and `session` is offered for resumption.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  explicit TlsClient(std::uint16_t port, int version = 0, SSL_SESSION* session = nullptr)
      : fd(connect_loopback(port)) {
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
    if (version != 0) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (session != nullptr) SSL_set_session(ssl, session);
  }
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool connect() { return fd >= 0 && SSL_connect(ssl) == 1; }
  bool send(std::string_view bytes) {  // as one record, up to its size
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  long receive(char* buf, std::size_t size) { return SSL_read(ssl, buf, static_cast<int>(size)); }
};

// The TLS stream's paths: a head arriving in one-byte records, requests pipelined in one record
// (more plaintext than one read takes), answers larger than the socket takes at once to a peer
// that reads late; and peers that leave without close_notify, idle or in mid-head, end only their
// own connection.
TEST(Tls, RecordSplitsAndLargeAnswersToALateReader) {
  static const std::uint16_t port = start_tls(Handler(&patterned));
  {
    TlsClient c(port);
    ASSERT_TRUE(c.connect());
    const std::string batch = late_batch();
    const std::size_t first = batch.find("\r\n\r\n") + 4;
    for (std::size_t i = 0; i < first; ++i) ASSERT_TRUE(c.send(batch.substr(i, 1)));
    ASSERT_TRUE(c.send(batch.substr(first)));
    expect_late_answers([&c](char* buf, std::size_t size) { return c.receive(buf, size); });
  }
  for (std::string_view sent : {std::string_view(), std::string_view("GET /other HTTP/1.1\r\nHo")}) {
    TlsClient c(port);
    ASSERT_TRUE(c.connect());
    if (!sent.empty()) {
      ASSERT_TRUE(c.send(sent));
    }
    ::close(std::exchange(c.fd, -1));  // no close_notify
  }
  TlsClient c(port);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[4096];
  for (long n; (n = c.receive(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4 + patterned_body("/other").size());
}

// Each kind of handshake, whose flights come in its own order (TLS 1.2 and 1.3, full and resumed),
// completes and is answered. A connection that its answer closes ends in order: the server's
// close_notify follows the answer, the server then waits for the peer's, and closes once it has it
// (well before the server's own limit on that wait, 2 s).
TEST(Tls, EveryKindOfHandshakeIsAnsweredAndTheCloseWaitsForThePeersCloseNotify) {
  using std::chrono::steady_clock;
  const std::uint16_t port = servers().tls;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SSL_SESSION* session = nullptr;
    for (bool resumed : {false, true}) {
      SCOPED_TRACE(std::string(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3") + (resumed ? " resumed" : " full"));
      TlsClient c(port, version, session);
      ASSERT_TRUE(c.connect());
      EXPECT_EQ(SSL_session_reused(c.ssl), resumed ? 1 : 0);
      ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      std::string got;
      char buf[4096];
      long n;
      while ((n = c.receive(buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(SSL_get_error(c.ssl, static_cast<int>(n)), SSL_ERROR_ZERO_RETURN);  // close_notify
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("hello")) << got;

      // Nothing follows the close_notify while the peer has not answered it: no end of stream.
      pollfd p{c.fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 300), 0);
      if (!resumed) session = SSL_get1_session(c.ssl);
      ASSERT_EQ(SSL_shutdown(c.ssl), 1);  // sends ours; the server's came already
      auto sent = steady_clock::now();
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      EXPECT_EQ(::recv(c.fd, buf, sizeof buf, 0), 0);
      EXPECT_LT(steady_clock::now() - sent, std::chrono::seconds(1));
    }
    SSL_SESSION_free(session);
  }
}

TEST(Http1, ExpectContinueAnsweredBeforeTheBody) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = recv_until(fd, "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(fd, "data"));
  std::string final = recv_until(fd, "v11 4");
  ::close(fd);
  EXPECT_TRUE(final.starts_with("HTTP/1.1 200 OK\r\n")) << final;
}

TEST(Http1, UnreadBodyIsDrainedOnAKeptAliveConnection) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd,
                       "POST /nobody HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                       "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = recv_until(fd, "GET /echo - v11 0");
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 415"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /echo - v11 0"), std::string::npos) << got;
  EXPECT_EQ(got.find("0123456789"), std::string::npos);
}

TEST(Http1, OversizedUnreadBodyClosesAfterTheAnswer) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /nobody HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nxx"));
  std::string got = recv_until(fd, "never");  // until the server closes
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 415")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST(Http1, ClientBreakingOffMidBodyEndsOnlyItsRequest) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /echo?broken HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial"));
  ::shutdown(fd, SHUT_WR);
  std::string got = recv_until(fd, "never");
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto outcomes = servers().seen.outcomes_copy();
    seen = std::find(outcomes.begin(), outcomes.end(), "incomplete") != outcomes.end();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(request(Mode::H1, servers().plain, "/").body, "hello");
}

TEST(Http1, MalformedRequestGets400AndClose) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nBad Header\r\n\r\n"));
  std::string got = recv_until(fd, "never");
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
}

// ---- HTTP/2 ----------------------------------------------------------------------------------

// Runs the nghttp client; returns the number of 200 answers it printed.
int nghttp_ok_count(const std::string& args) {
  std::string cmd = "nghttp -nv " + args + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  int count = 0;
  for (auto pos = out.find(":status: 200"); pos != std::string::npos; pos = out.find(":status: 200", pos + 1)) ++count;
  return count;
}

TEST(Http2, ManyParallelStreamsOnOneConnection) {
  std::string plain = "http://127.0.0.1:" + std::to_string(servers().plain) + "/echo";
  std::string tls = "https://127.0.0.1:" + std::to_string(servers().tls) + "/echo";
  EXPECT_EQ(nghttp_ok_count("-m 300 " + plain), 300);
  EXPECT_EQ(nghttp_ok_count("-m 300 " + tls), 300);
  // Bodies on many streams at once, beyond the per-stream window.
  std::string upload = scratch_file(std::string(300000, 'u'));
  EXPECT_EQ(nghttp_ok_count("-m 40 -d " + upload + " " + plain), 40);
}

TEST(Http2, EverySplitPointOfARequest) {
  H2Client probe;
  std::string body = "hello";
  probe.submit("POST", "/echo?q=1", &body, {{"content-type", "text/plain"}});
  const std::string bytes = probe.take_output();
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    int fd = connect_loopback(servers().plain);
    ASSERT_GE(fd, 0);
    H2Client client;
    std::int32_t id = client.submit("POST", "/echo?q=1", &body, {{"content-type", "text/plain"}});
    std::string out = client.take_output();
    ASSERT_EQ(out.size(), bytes.size());
    ASSERT_TRUE(send_all(fd, out.substr(0, split)));
    std::this_thread::yield();
    ASSERT_TRUE(send_all(fd, out.substr(split)));
    ASSERT_TRUE(client.run(fd, {id})) << "split " << split;
    ::close(fd);
    EXPECT_EQ(client.streams[id].status, 200) << "split " << split;
    EXPECT_EQ(client.streams[id].body, "POST /echo q=1 v20 5") << "split " << split;
  }
}

TEST(Http2, SplitCookieFieldsArriveAsOneHeader) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  H2Client client;
  std::int32_t id = client.submit("GET", "/headers", nullptr,
                                  {{"cookie", "a=1"}, {"x-mid", "m"}, {"cookie", "qm_session=t"}});
  ASSERT_TRUE(client.run(fd, {id}));
  ::close(fd);
  const std::string& body = client.streams[id].body;
  EXPECT_NE(body.find("cookie=a=1; qm_session=t\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("cookie=qm_session=t\n"), std::string::npos) << body;
}

TEST(Http2, ClientBreakingOffMidBodyEndsOnlyItsStream) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  H2Client client;
  std::string partial = "partial";
  std::int32_t broken = client.submit("POST", "/echo?broken", &partial, {{"content-length", "1000"}}, true);
  ASSERT_TRUE(send_all(fd, client.take_output()));
  client.reset(broken);
  std::int32_t next = client.submit("GET", "/echo?after");
  ASSERT_TRUE(client.run(fd, {broken, next}));
  ::close(fd);
  EXPECT_EQ(client.streams[next].status, 200);
  EXPECT_EQ(client.streams[next].body, "GET /echo after v20 0");
}

TEST(Http2, EarlyRefusalResetsTheUpload) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  H2Client client;
  std::string big(64 * 1024, 'x');
  std::int32_t id = client.submit("POST", "/nobody", &big, {{"content-length", "99999999"}}, true);
  ASSERT_TRUE(client.run(fd, {id}));
  EXPECT_EQ(client.streams[id].status, 415);
  EXPECT_EQ(client.streams[id].body, "refused");
  EXPECT_EQ(client.streams[id].error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  std::int32_t next = client.submit("GET", "/");
  ASSERT_TRUE(client.run(fd, {next}));
  ::close(fd);
  EXPECT_EQ(client.streams[next].body, "hello");
}

TEST(Http2, EarlyAnswerWaitsForAShortUploadToEnd) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  H2Client client;
  std::string body(kBodyLimit, 'x');
  std::int32_t id = client.submit("POST", "/", &body, {{"content-length", std::to_string(body.size())}});
  ASSERT_TRUE(client.run(fd, {id}));
  ::close(fd);
  EXPECT_EQ(client.streams[id].status, 200);
  EXPECT_EQ(client.streams[id].body, "hello");
  EXPECT_EQ(client.streams[id].error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(Http2, HeadAnswersLengthWithoutData) {
  int fd = connect_loopback(servers().plain);
  ASSERT_GE(fd, 0);
  H2Client client;
  std::int32_t id = client.submit("HEAD", "/");
  ASSERT_TRUE(client.run(fd, {id}));
  ::close(fd);
  EXPECT_EQ(client.streams[id].status, 200);
  EXPECT_EQ(client.streams[id].body, "");
}

}  // namespace
}  // namespace qm::http::test
