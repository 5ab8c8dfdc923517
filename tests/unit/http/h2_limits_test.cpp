// The bounds of one HTTP/2 connection, against an in-process listener with shortened limits: the
// decoded header list, unfinished streams (reset ones included), waiting handlers dropped by a
// reset, held output, the send timeout and the idle GOAWAY; the body time limits, uploads held back
// by flow control, the body budget, send progress, unfinished header blocks and the preface wait
// after TLS.
#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "platform/core/runtime.hpp"
#include "platform/http/detail/body_budget.hpp"
#include "unit/http/fixture.hpp"

namespace qm::http::test {
namespace {

using namespace std::chrono_literals;

// How long a test waits for an event of the server (a stream closed, a handler at a step) that
// comes within milliseconds on an idle machine: generous, so that a loaded machine never reaches
// it and only a fault does.
constexpr std::chrono::milliseconds kEventWait = 60s;

// Handler runs, and a gate that /block waits behind until the test opens it.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> open{false};
  std::atomic<bool> hold_open{false};  // the gate of /hold
  std::atomic<int> blocking_runs{0};  // blocking work run by /twice, /late, /hold and /step
  std::atomic<int> late_reached{0};   // /late and /hold handlers that reached their blocking step
  std::atomic<int> ended{0};          // /twice, /late and /hold handlers that ended, however
};

Gate& gate() {
  static Gate g;
  return g;
}

// Counts the end of the handler whose frame holds it, by return or by exception.
struct CountsEnd {
  ~CountsEnd() { ++gate().ended; }
};

Handler gated_handler() {
  return [](Request& req) -> boost::asio::awaitable<Response> {
    Response r;
    if (req.path == "/block") {
      ++gate().started;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      while (!gate().open) {
        t.expires_after(2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      ++gate().finished;
      r.body = "released";
    } else if (req.path == "/twice" || req.path == "/late" || req.path == "/hold") {
      // /twice does blocking work, then waits for the gate, then does more; /late waits first;
      // /hold is /late behind a gate of its own.
      CountsEnd counts_end;
      const bool twice = req.path == "/twice";
      const std::atomic<bool>& open = req.path == "/hold" ? gate().hold_open : gate().open;
      if (twice) co_await rt::run_blocking([] { ++gate().blocking_runs; });
      ++gate().started;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      while (!open) {
        t.expires_after(2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      if (!twice) ++gate().late_reached;
      co_await rt::run_blocking([] { ++gate().blocking_runs; });
      ++gate().finished;
    } else if (req.path == "/step") {
      co_await rt::run_blocking([] { ++gate().blocking_runs; });
      r.body = "stepped";
    } else if (req.path == "/big") {
      r.body.assign(200 * 1024, 'b');
    } else if (req.path == "/read") {
      auto body = co_await req.read_body();
      r.status = body ? 200 : 400;
      r.body = body ? std::to_string(body->size()) : "incomplete";
    } else {
      r.body = "hello";
    }
    co_return r;
  };
}

std::uint16_t gated_port() {
  static const std::uint16_t port = start_plain(gated_handler());
  return port;
}

// Resets the gate; use() starts a listener of its own with the options a test needs.
class Limits : public ::testing::Test {
 protected:
  void use(const ServerOptions& o) { port_ = start_plain(gated_handler(), o); }
  void SetUp() override {
    port_ = gated_port();
    gate().open = false;
    gate().hold_open = false;
    gate().started = 0;
    gate().finished = 0;
    gate().blocking_runs = 0;
    gate().late_reached = 0;
    gate().ended = 0;
  }
  void TearDown() override {
    gate().open = true;
    gate().hold_open = true;
  }

  std::uint16_t port_ = 0;
};

// An HTTP/2 client on libnghttp2 with the SETTINGS it is given, over a blocking loopback socket.
class Peer {
 public:
  struct Stream {
    int status = 0;
    std::size_t data = 0;
    bool closed = false;
    std::uint32_t error = 0;
  };

  explicit Peer(std::uint16_t port, std::vector<nghttp2_settings_entry> settings = {})
      : fd_(connect_loopback(port)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const std::uint8_t* d, std::size_t n, int, void* u) -> ssize_t {
          static_cast<Peer*>(u)->out_.append(reinterpret_cast<const char*>(d), n);
          return static_cast<ssize_t>(n);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
                const std::uint8_t* v, std::size_t vl, std::uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<Peer*>(u)->streams[f->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t n, void* u) {
          static_cast<Peer*>(u)->streams[id].data += n;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* u) {
          auto& s = static_cast<Peer*>(u)->streams[id];
          s.closed = true;
          s.error = error;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          if (f->hd.type == NGHTTP2_GOAWAY) static_cast<Peer*>(u)->goaway = true;
          if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0)
            ++static_cast<Peer*>(u)->pings_acked_;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Peer() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  std::int32_t get(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
    for (auto& h : extra) all.push_back(std::move(h));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NO_INDEX});
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    streams[id];
    return id;
  }
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Waits until the server has taken every frame sent so far (a reset has reached its handler, say):
  // it acknowledges a PING only once it has read the frames before it. A stream counts as closed
  // here as soon as its RST_STREAM is sent.
  bool sync() {
    pump([] { return true; });  // what is queued goes out first: a PING would go before it
    const int acked = pings_acked_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return pump([&] { return pings_acked_ > acked; });
  }

  // A POST announcing `length` body bytes; its body goes out as upload() gives it.
  std::int32_t post(const std::string& path, std::size_t length) {
    std::string len = std::to_string(length);
    std::vector<std::pair<std::string, std::string>> all = {{":method", "POST"},
                                                            {":path", path},
                                                            {":scheme", "http"},
                                                            {":authority", "test"},
                                                            {"content-length", len}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
      auto& up = static_cast<Peer*>(u)->uploads_[id];
      std::size_t n = std::min(length, up.bytes.size());
      std::memcpy(buf, up.bytes.data(), n);
      up.bytes.erase(0, n);
      if (up.bytes.empty() && up.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      else if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    streams[id];
    uploads_[id];
    return id;
  }
  // More body bytes for the POST `id`, its last ones when `end`.
  void upload(std::int32_t id, std::string bytes, bool end = false) {
    uploads_[id].bytes += bytes;
    uploads_[id].end = end;
    nghttp2_session_resume_data(session_, id);
  }
  // Body bytes given to upload() for the POST `id` and not sent yet.
  std::size_t unsent(std::int32_t id) { return uploads_[id].bytes.size(); }
  // Body bytes the server lets the POST `id` send now.
  std::int32_t send_window(std::int32_t id) {
    return std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
                    nghttp2_session_get_remote_window_size(session_));
  }
  void open_window(std::int32_t id, std::int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
  }

  // Sends what is queued, then reads until `done` holds, the server closes, or `limit` passes.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      nghttp2_session_send(session_);
      if (!out_.empty() && !send_all(fd_, out_)) return false;
      out_.clear();
      if (done()) return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || eof) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min(left, 10ms).count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
        continue;
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                               static_cast<std::size_t>(n));
    }
  }
  bool closed(std::int32_t id) {
    return pump([&] { return streams[id].closed; });
  }

  std::map<std::int32_t, Stream> streams;
  bool goaway = false;
  bool eof = false;

 private:
  struct Upload {
    std::string bytes;
    bool end = false;
  };
  int fd_;
  nghttp2_session* session_ = nullptr;
  std::string out_;
  std::map<std::int32_t, Upload> uploads_;
  int pings_acked_ = 0;
};

TEST_F(Limits, HeaderListUpToTheLimitIsServedOnePastItGets431) {
  ServerOptions o;
  o.h2.max_header_list = 4096;
  use(o);
  // The pseudo-header fields of Peer::get count too: name + value + 32 each.
  const std::size_t pseudo = (7 + 3 + 32) + (5 + 1 + 32) + (7 + 4 + 32) + (10 + 4 + 32);
  const std::size_t pad_field = 5 + 32;  // "x-pad" and its overhead
  Peer peer(port_);
  for (std::size_t total : {o.h2.max_header_list, o.h2.max_header_list + 1}) {
    std::int32_t id = peer.get("/", {{"x-pad", std::string(total - pseudo - pad_field, 'p')}});
    ASSERT_TRUE(peer.closed(id)) << total;
    EXPECT_EQ(peer.streams[id].status, total <= o.h2.max_header_list ? 200 : 431) << total;
  }
  // Many fields (the shape of a dynamic-table bomb): refused, and the session stays in step.
  std::vector<std::pair<std::string, std::string>> many(200, {"x-many", std::string(100, 'm')});
  std::int32_t bomb = peer.get("/", many);
  std::int32_t after = peer.get("/");
  ASSERT_TRUE(peer.pump([&] { return peer.streams[bomb].closed && peer.streams[after].closed; }));
  EXPECT_EQ(peer.streams[bomb].status, 431);
  EXPECT_EQ(peer.streams[after].status, 200);
  EXPECT_EQ(peer.streams[after].data, 5u);
}

TEST_F(Limits, ResetStreamsCountUntilTheirHandlersFinish) {
  ServerOptions o;
  o.h2.max_streams = 3;
  o.h2.max_running = 3;
  use(o);
  Peer peer(port_);
  std::vector<std::int32_t> held;
  for (int i = 0; i < 3; ++i) held.push_back(peer.get("/block"));
  ASSERT_TRUE(peer.pump([] { return gate().started == 3; }));
  for (auto id : held) peer.reset(id);
  std::int32_t refused = peer.get("/");
  ASSERT_TRUE(peer.closed(refused));
  EXPECT_EQ(peer.streams[refused].error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(peer.streams[refused].status, 0);

  gate().open = true;
  ASSERT_TRUE(peer.pump([] { return gate().finished == 3; }));
  // The finished handlers leave the count on the server's thread, just after the gate sees them.
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    std::int32_t next = peer.get("/");
    ASSERT_TRUE(peer.closed(next));
    status = peer.streams[next].status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(Limits, AWaitingHandlerResetBeforeItsTurnNeverRuns) {
  ServerOptions o;
  o.h2.max_running = 1;
  use(o);
  Peer peer(port_);
  std::int32_t first = peer.get("/block");
  ASSERT_TRUE(peer.pump([] { return gate().started == 1; }));
  std::int32_t second = peer.get("/block");
  std::int32_t third = peer.get("/block");
  peer.reset(second);
  ASSERT_TRUE(peer.sync());
  gate().open = true;
  ASSERT_TRUE(peer.pump([&] { return peer.streams[first].closed && peer.streams[third].closed; }));
  EXPECT_EQ(peer.streams[first].status, 200);
  EXPECT_EQ(peer.streams[third].status, 200);
  EXPECT_EQ(gate().started, 2) << "the reset stream's handler ran";
}

TEST_F(Limits, AResetEndsAHandlerAtItsFirstBlockingStepButNeverBetweenTwo) {
  Peer peer(port_);
  std::int32_t twice = peer.get("/twice");
  std::int32_t late = peer.get("/late");
  ASSERT_TRUE(peer.pump([] { return gate().started == 2 && gate().blocking_runs == 1; }));
  peer.reset(twice);
  peer.reset(late);
  ASSERT_TRUE(peer.sync());
  gate().open = true;
  // /twice began its blocking work before the reset, so it runs to its end; /late had not, so it
  // is ended where its first blocking step would have run.
  ASSERT_TRUE(peer.pump([] { return gate().ended == 2; }));
  EXPECT_EQ(gate().late_reached, 1);
  EXPECT_EQ(gate().blocking_runs, 2);
  EXPECT_EQ(gate().finished, 1);

  std::int32_t after = peer.get("/");
  ASSERT_TRUE(peer.closed(after));
  EXPECT_EQ(peer.streams[after].status, 200);
}

TEST_F(Limits, EveryHandlerOfAConnectionIsCancelledOnlyByItsOwnReset) {
  // One running slot: the streams behind a running handler run one after another once it ends.
  ServerOptions o;
  o.h2.max_running = 1;
  use(o);
  Peer peer(port_);
  std::int32_t late = peer.get("/late");
  ASSERT_TRUE(peer.pump([] { return gate().started == 1; }));
  std::int32_t step = peer.get("/step");
  std::int32_t hold = peer.get("/hold");
  peer.reset(late);
  ASSERT_TRUE(peer.sync());
  gate().open = true;
  // /late is ended at its blocking step; the reset does not reach /step, which runs after it.
  ASSERT_TRUE(peer.closed(step));
  EXPECT_EQ(peer.streams[step].status, 200);
  EXPECT_EQ(peer.streams[step].data, 7u);
  // /hold runs after /step, whose blocking work had begun: its own reset still ends it at its
  // blocking step.
  ASSERT_TRUE(peer.pump([] { return gate().started == 2; }));
  peer.reset(hold);
  ASSERT_TRUE(peer.sync());
  gate().hold_open = true;
  ASSERT_TRUE(peer.pump([] { return gate().ended == 2; }));
  EXPECT_EQ(gate().late_reached, 2);
  EXPECT_EQ(gate().blocking_runs, 1);  // /step's
  EXPECT_EQ(gate().finished, 0);
}

TEST_F(Limits, HeldOutputPastTheBudgetRefusesStreamsAndAStalledPeerIsDropped) {
  ServerOptions o;
  o.h2.pending_budget = 64 * 1024;
  o.h2.send_timeout = 300ms;
  use(o);
  Peer peer(port_, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::int32_t big = peer.get("/big");
  ASSERT_TRUE(peer.pump([&] { return peer.streams[big].status == 200; }));
  std::int32_t refused = peer.get("/");
  ASSERT_TRUE(peer.closed(refused));
  EXPECT_EQ(peer.streams[refused].error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(peer.streams[big].data, 0u);
  auto start = std::chrono::steady_clock::now();
  peer.pump([] { return false; }, 3000ms);
  EXPECT_TRUE(peer.eof) << "a peer that opens no window keeps its connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(Limits, ConnectionWithoutStreamsGetsGoawayAfterTheIdleTimeout) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  use(o);
  Peer busy(port_);
  std::int32_t held = busy.get("/block");
  Peer peer(port_);
  std::int32_t id = peer.get("/");
  ASSERT_TRUE(peer.closed(id));
  peer.pump([] { return false; }, 3000ms);
  EXPECT_TRUE(peer.goaway);
  EXPECT_TRUE(peer.eof);
  // A stream whose handler still runs keeps its connection.
  busy.pump([] { return false; }, 100ms);
  EXPECT_FALSE(busy.goaway);
  EXPECT_FALSE(busy.eof);
  gate().open = true;
  ASSERT_TRUE(busy.closed(held));
  EXPECT_EQ(busy.streams[held].status, 200);
}

// Calls `f(type, payload length)` for each whole frame in `in`.
template <class F>
void each_frame(const std::string& in, F f) {
  for (std::size_t at = 0; at + 9 <= in.size();) {
    std::size_t len = (std::size_t{static_cast<unsigned char>(in[at])} << 16) |
                      (std::size_t{static_cast<unsigned char>(in[at + 1])} << 8) |
                      static_cast<unsigned char>(in[at + 2]);
    f(static_cast<int>(in[at + 3]), len);
    at += 9 + len;
  }
}

bool has_goaway(const std::string& in) {
  bool goaway = false;
  each_frame(in, [&](int type, std::size_t) { goaway = goaway || type == 7; });
  return goaway;
}

// A TLS connection to `port` that offers only h2 by ALPN; reads time out after 3 s.
struct TlsPeer {
  explicit TlsPeer(std::uint16_t port) : ctx(SSL_CTX_new(TLS_client_method())), fd(connect_loopback(port)) {
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
    ssl = SSL_new(ctx);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl, fd);
    connected = fd >= 0 && SSL_connect(ssl) == 1;
  }
  ~TlsPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX* ctx;
  SSL* ssl = nullptr;
  int fd;
  bool connected = false;
};

TEST_F(Limits, IdleGoawayEndsATlsConnectionToo) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  use(o);
  static Seen seen;
  TlsPeer peer(start_tls(seen, o));
  ASSERT_TRUE(peer.connected);
  SSL* ssl = peer.ssl;
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  hello += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS, empty
  ASSERT_EQ(SSL_write(ssl, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  std::string in;
  char buf[4096];
  auto start = std::chrono::steady_clock::now();
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(n));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the connection was not closed";
  EXPECT_TRUE(has_goaway(in));
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN) << "no close_notify after GOAWAY";
}

// ---- Body time limits, flow control of uploads, send progress, header blocks -------------------

ServerOptions short_bodies() {
  ServerOptions o;
  o.body_idle_timeout = 300ms;
  o.body_timeout = 1000ms;
  return o;
}

TEST_F(Limits, BodiesThatStopOrTrickleAreResetAtTheirTimeLimits) {
  struct Case {
    const char* name;
    const char* path;  // /read reads the body; "/" answers without it (the upload stays open)
    bool trickle;      // a byte every 100 ms: never idle, but never complete in time
    int status;        // of the answer before the reset, 0 for none
  };
  const Case cases[] = {
      {"silent, read", "/read", false, 0},
      {"silent, answered", "/", false, 200},
      {"trickled, read", "/read", true, 0},
      {"trickled, answered", "/", true, 200},
  };
  use(short_bodies());
  for (const Case& c : cases) {
    Peer peer(port_);
    std::int32_t id = peer.post(c.path, 4096);
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.pump(
        [&] {
          if (c.trickle && std::chrono::steady_clock::now() >= next) {
            next += 100ms;
            peer.upload(id, "b");
          }
          return peer.streams[id].closed;
        },
        4000ms))
        << c.name;
    EXPECT_EQ(peer.streams[id].error, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << c.name;
    EXPECT_EQ(peer.streams[id].status, c.status) << c.name;
    EXPECT_FALSE(peer.goaway) << c.name;
  }
  // A body that comes in time is read.
  Peer peer(port_);
  std::int32_t id = peer.post("/read", 2);
  peer.upload(id, "a");
  peer.pump([] { return false; }, 200ms);
  peer.upload(id, "b", true);
  ASSERT_TRUE(peer.closed(id));
  EXPECT_EQ(peer.streams[id].status, 200);
  EXPECT_EQ(peer.streams[id].error, 0u);
}

TEST_F(Limits, UploadsOfWaitingStreamsAreAcknowledgedOnlyOnceTheirHandlerReads) {
  ServerOptions o;
  o.h2.max_running = 1;
  use(o);
  Peer peer(port_);
  std::int32_t held = peer.get("/block");
  ASSERT_TRUE(peer.pump([&] { return gate().started == 1; }));
  std::int32_t id = peer.post("/read", 2 << 20);
  peer.upload(id, std::string(2 << 20, 'u'), true);
  // Half of it goes out, then the stream window (1 MiB) is closed.
  ASSERT_TRUE(peer.pump([&] { return peer.unsent(id) <= std::size_t{1 << 20}; }));
  ASSERT_TRUE(peer.sync());
  // The stream window (1 MiB) was sent and none of it acknowledged: the waiting stream holds it.
  EXPECT_EQ(peer.send_window(id), 0);
  EXPECT_EQ(detail::BodyReservation::held(), std::size_t{1 << 20});
  gate().open = true;
  ASSERT_TRUE(peer.closed(id));
  ASSERT_TRUE(peer.closed(held));
  EXPECT_EQ(peer.streams[id].status, 200);
  EXPECT_EQ(peer.streams[id].data, std::string("2097152").size());
  EXPECT_EQ(detail::BodyReservation::held(), 0u);
}

TEST_F(Limits, BodyPastTheProcessBudgetIsRefusedWith503) {
  ServerOptions o;
  o.body_budget = 3 << 20;
  use(o);
  Peer peer(port_);
  std::int32_t held = peer.post("/read", 2 << 20);
  peer.upload(held, std::string((2 << 20) - 1, 'h'));
  ASSERT_TRUE(peer.pump([&] { return detail::BodyReservation::held() == (2u << 20) - 1; }));
  std::int32_t unannounced = peer.get("/");  // no body: no room needed
  std::int32_t refused = peer.post("/read", 2 << 20);
  peer.upload(refused, std::string(2 << 20, 'r'), true);
  ASSERT_TRUE(peer.pump([&] { return peer.streams[refused].status != 0 && peer.streams[unannounced].closed; }));
  EXPECT_EQ(peer.streams[refused].status, 503);
  EXPECT_EQ(peer.streams[unannounced].status, 200);
  EXPECT_FALSE(peer.streams[held].closed);
  // Full: a new body is refused at once.
  o.body_budget = 1 << 20;
  use(o);
  Peer other(port_);
  std::int32_t at_once = other.post("/read", 10);
  ASSERT_TRUE(other.pump([&] { return other.streams[at_once].status != 0; }));
  EXPECT_EQ(other.streams[at_once].status, 503);
}

TEST_F(Limits, AWindowOpenedAByteAtATimeIsDroppedLikeOneNeverOpened) {
  ServerOptions o;
  o.h2.send_timeout = 300ms;
  use(o);
  // Raw frames: a client library would open its window as it reads.
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  wire += std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00", 15);  // INITIAL_WINDOW_SIZE 0
  // HEADERS, END_STREAM | END_HEADERS, stream 1: GET http /big, authority x.
  wire += std::string("\x00\x00\x0b\x01\x05\x00\x00\x00\x01\x82\x86\x04\x04/big\x01\x01x", 20);
  ASSERT_TRUE(send_all(fd, wire));
  const std::string drip("\x00\x00\x04\x08\x00\x00\x00\x00\x01\x00\x00\x00\x01", 13);  // WINDOW_UPDATE +1
  std::string in;
  std::size_t data = 0;
  bool eof = false;
  auto start = std::chrono::steady_clock::now();
  char buf[65536];
  while (!eof && std::chrono::steady_clock::now() - start < 3s) {
    send_all(fd, drip);
    std::this_thread::sleep_for(50ms);
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      eof = n == 0 || (n < 0 && errno != EAGAIN);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  each_frame(in, [&](int type, std::size_t len) { data += type == 0 ? len : 0; });
  EXPECT_TRUE(eof) << "a peer that takes a byte at a time keeps its connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_GT(data, 0u);
  EXPECT_LT(data, 100u);
}

TEST_F(Limits, AnswerOutAndHandlerDoneLetTheConnectionIdle) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  o.body_idle_timeout = 60s;
  o.body_timeout = 60s;
  use(o);
  Peer peer(port_);
  std::int32_t id = peer.post("/", 4096);  // answered at once, upload left open
  ASSERT_TRUE(peer.pump([&] { return peer.streams[id].status == 200; }));
  peer.pump([] { return false; }, 3000ms);
  EXPECT_TRUE(peer.goaway);
  EXPECT_TRUE(peer.eof);
}

TEST_F(Limits, UnfinishedHeaderBlockGetsGoawayAfterTheHeadTimeout) {
  ServerOptions o;
  o.head_timeout = 300ms;
  use(o);
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  wire += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS, empty
  // HEADERS on stream 1 with :method GET, :scheme http, :path /, and no END_HEADERS.
  wire += std::string("\x00\x00\x03\x01\x00\x00\x00\x00\x01\x82\x86\x84", 12);
  ASSERT_TRUE(send_all(fd, wire));
  auto start = std::chrono::steady_clock::now();
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the connection was not closed";
  EXPECT_TRUE(has_goaway(in));
}

TEST_F(Limits, TlsPrefaceIsAwaitedForTheFirstRequestLimitOnly) {
  ServerOptions o;
  o.first_request_timeout = 300ms;
  static Seen seen;
  TlsPeer peer(start_tls(seen, o));
  ASSERT_TRUE(peer.connected);
  auto start = std::chrono::steady_clock::now();
  char buf[64];
  int n = SSL_read(peer.ssl, buf, sizeof buf);  // nothing sent: returns when the server closes
  EXPECT_LE(n, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the preface was waited for too long";
}

}  // namespace
}  // namespace qm::http::test
