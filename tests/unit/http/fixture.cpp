#include "unit/http/fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/core/runtime.hpp"
#include "e2e/harness/ports.hpp"
#include "platform/http/server.hpp"

namespace qm::http::test {

const char* const kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBmjCCAUGgAwIBAgIUHbMCyPtiNs66hiTAxrLbBR+yT/4wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNjA2NTkzN1oYDzIxMjYxMTIy
MDY1OTM3WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAS4kkTX2tCs2hS8ClUcVA5RSvPMWoZokWa1Y2OgT8+V8kfGLpfp7xnW
A2DgHHa6oyEp7Ifh/bXisD1pYwMpQZFRo28wbTAdBgNVHQ4EFgQUrrQiEgCmRvGF
wxxvDHsNV69bqFUwHwYDVR0jBBgwFoAUrrQiEgCmRvGFwxxvDHsNV69bqFUwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDRwAwRAIgFzHjDkdD8MHyfTV9MdpOPcLz7PZcbEUIm8v6oXSaWMACIHWb
65zaQHiNKCw30zzTeNTTThKO9yTlDBRIOsfdU2G1
-----END CERTIFICATE-----)";
const char* const kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgrs320Ll31HR/uEH8
mzcoYkW8/n61ZrHkVt3Vqqs08jKhRANCAAS4kkTX2tCs2hS8ClUcVA5RSvPMWoZo
kWa1Y2OgT8+V8kfGLpfp7xnWA2DgHHa6oyEp7Ifh/bXisD1pYwMpQZFR
-----END PRIVATE KEY-----)";

void Seen::add(const Request& r, std::string outcome) {
  std::lock_guard lock(mutex);
  Request copy = r;
  copy.read_body = nullptr;
  requests.push_back(std::move(copy));
  if (!outcome.empty()) outcomes.push_back(std::move(outcome));
}

std::vector<std::string> Seen::outcomes_copy() {
  std::lock_guard lock(mutex);
  return outcomes;
}

Handler test_handler(Seen& seen) {
  return [&seen](Request& req) -> boost::asio::awaitable<Response> {
    Response res;
    if (req.path == "/echo") {
      auto body = co_await req.read_body();
      if (!body) {
        bool large = body.error() == BodyError::TooLarge;
        seen.add(req, large ? "too-large" : "incomplete");
        res.status = large ? 413 : 400;
        res.body = large ? "Failed to buffer the request body: length limit exceeded" : "incomplete";
        co_return res;
      }
      seen.add(req, "ok:" + std::to_string(body->size()));
      res.body = req.method + " " + req.path + " " + (req.query ? *req.query : std::string("-")) + " v" +
                 std::to_string(req.http_version) + " " + std::to_string(body->size());
    } else if (req.path == "/nobody") {
      seen.add(req, "");
      res.status = 415;
      res.body = "refused";
    } else if (req.path == "/headers") {
      seen.add(req, "");
      for (const auto& h : req.headers) res.body += h.name + "=" + h.value + "\n";
      res.body += "peer=" + std::to_string(req.peer.port);
    } else if (req.path == "/throw") {
      throw std::runtime_error("handler failed on purpose");
    } else {
      res.body = "hello";
    }
    res.set_header("Content-Type", "text/plain");
    co_return res;
  };
}

namespace {

std::uint16_t free_port() { return qm::test::unused_loopback_port(); }

net::SocketAddress loopback(std::uint16_t port) {
  net::SocketAddress s;
  s.ip.bytes = {127, 0, 0, 1};
  s.port = port;
  return s;
}

using namespace std::chrono_literals;

// Bounds of the waits below, each for an event that comes within milliseconds on an idle machine:
// generous, so that only a fault reaches them. A listener binds its port (kBindWait), then serves
// the probe connection to its end (kProbeWait); a cancelled listener ends (kListenerEndWait).
constexpr auto kBindWait = 30s;
constexpr auto kProbeWait = 30s;
constexpr auto kListenerEndWait = 30s;

// Waits until the listener at `addr` has taken a connection and served it to its end. The probe
// connects, sends nothing and half-closes; the connection's task reads that end before its first
// byte (the sniff of a plain connection, the handshake of a TLS one), writes nothing, and closes,
// which the probe sees as the end of its stream. While the port refuses, the listener has not bound
// it yet. False when either wait runs out.
bool probe(const sockaddr* addr, socklen_t len) {
  auto bind_by = std::chrono::steady_clock::now() + kBindWait;
  int fd = -1;
  for (;;) {
    fd = ::socket(addr->sa_family, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, addr, len) == 0) break;
    if (fd >= 0) ::close(fd);
    if (std::chrono::steady_clock::now() > bind_by) return false;
    std::this_thread::sleep_for(10ms);
  }
  timeval tv{std::chrono::seconds(kProbeWait).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::shutdown(fd, SHUT_WR);
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
  }
  bool ended = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return ended;
}

void wait_listening(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (!probe(reinterpret_cast<const sockaddr*>(&a), sizeof a))
    ADD_FAILURE() << "the listener on port " << port << " served no connection";
}

// Every listener this program started, so that the end of the program can end them before it
// stops the runtime: a cancellation ends the accept loop on its own context.
struct Listener {
  boost::asio::io_context* context;
  std::shared_ptr<boost::asio::cancellation_signal> cancel;
  std::future<void> ended;
};
std::mutex g_listeners_mutex;
std::vector<Listener> g_listeners;

void spawn_listener(boost::asio::io_context& context, boost::asio::awaitable<Failure> serve) {
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto ended = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(g_listeners_mutex);
    g_listeners.push_back(Listener{&context, cancel, ended->get_future()});
  }
  boost::asio::co_spawn(
      context, std::move(serve),
      boost::asio::bind_cancellation_slot(cancel->slot(),
                                          [ended](std::exception_ptr, Failure) { ended->set_value(); }));
}

void end_listeners() {
  std::vector<Listener> all;
  {
    std::lock_guard lock(g_listeners_mutex);
    all.swap(g_listeners);
  }
  for (auto& l : all)
    boost::asio::post(*l.context,
                      [cancel = l.cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
  for (auto& l : all)
    if (l.ended.wait_for(kListenerEndWait) != std::future_status::ready)
      ADD_FAILURE() << "a listener did not end";
}

// The folder of every file the fixture writes, made on first use in the temporary directory.
std::filesystem::path& scratch_dir() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-http-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("no scratch folder: " + std::string(std::strerror(errno)));
    return std::filesystem::path(tmpl);
  }();
  return dir;
}
std::atomic<bool> g_scratch_made{false};

// The end of the program, once every test has run: the listeners end, then the runtime stops
// (every connection still open is closed, every thread joined) before main returns, so that no
// worker thread reaches an object that the exit destroys. Then the scratch folder goes.
class EndOfProgram : public ::testing::Environment {
 public:
  void TearDown() override {
    end_listeners();
    rt::stop();
    if (g_scratch_made) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    }
  }
};
::testing::Environment* const kEndOfProgram = ::testing::AddGlobalTestEnvironment(new EndOfProgram);

}  // namespace

std::uint16_t start_plain(Seen& seen, ServerOptions options) { return start_plain(test_handler(seen), options); }

std::uint16_t start_plain(Handler handler, ServerOptions options) {
  rt::start(2, 2);
  std::uint16_t port = free_port();
  spawn_listener(rt::next_context(), serve_http(loopback(port), std::move(handler), options));
  wait_listening(port);
  return port;
}

std::uint16_t start_plain_v6(Seen& seen) {
  rt::start(2, 2);
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::uint16_t port = ntohs(a.sin6_port);
  net::SocketAddress addr;
  addr.ip.is_v6 = true;
  addr.ip.bytes[15] = 1;
  addr.port = port;
  spawn_listener(rt::next_context(), serve_http(addr, test_handler(seen)));
  if (!probe(reinterpret_cast<const sockaddr*>(&a), sizeof a))
    ADD_FAILURE() << "the listener on [::1]:" << port << " served no connection";
  return port;
}

std::uint16_t start_tls(Seen& seen, ServerOptions options) {
  rt::start(2, 2);
  std::uint16_t port = free_port();
  auto& ctx = rt::next_context();
  auto config = boost::asio::co_spawn(ctx, make_tls_config(kCertPem, kKeyPem), boost::asio::use_future).get();
  if (!config) return 0;
  spawn_listener(ctx, serve_https(loopback(port), *config, test_handler(seen), options));
  wait_listening(port);
  return port;
}

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::H1: return "http1";
    case Mode::H2PriorKnowledge: return "h2c";
    case Mode::TlsH1: return "https1";
    case Mode::TlsH2: return "https2";
  }
  return "?";
}

namespace {

std::string slurp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  if (f == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void spit(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string scratch(const std::string& name) {
  static std::atomic<int> n{0};
  std::string dir = scratch_dir().string();
  g_scratch_made = true;
  return dir + "/" + std::to_string(n++) + "-" + name;
}

}  // namespace

std::string scratch_file(std::string_view content) {
  std::string p = scratch("data");
  spit(p, content);
  return p;
}

std::string cert_file() {
  static std::string path = [] {
    std::string p = scratch("cert.pem");
    spit(p, kCertPem);
    return p;
  }();
  return path;
}

Reply request(Mode mode, std::uint16_t port, const std::string& target, const std::string* body,
              std::vector<std::string> extra, bool head, const char* host) {
  Reply r;
  bool tls = mode == Mode::TlsH1 || mode == Mode::TlsH2;
  std::string url = std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + target;
  std::string out = scratch("body"), hdr = scratch("headers");
  std::string cmd = "curl -sS --max-time 30 -o '" + out + "' -D '" + hdr + "' -w '%{http_code} %{http_version}' ";
  if (mode == Mode::H1 || mode == Mode::TlsH1) cmd += "--http1.1 ";
  if (mode == Mode::H2PriorKnowledge) cmd += "--http2-prior-knowledge ";
  if (mode == Mode::TlsH2) cmd += "--http2 ";
  if (tls) cmd += "--cacert '" + cert_file() + "' ";
  if (body != nullptr) {
    std::string in = scratch("upload");
    spit(in, *body);
    cmd += "--data-binary '@" + in + "' -H 'Content-Type:' ";
  }
  if (head) cmd += "-I ";
  for (auto& h : extra) cmd += "-H '" + h + "' ";
  cmd += "'" + url + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string status;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) status.append(buf, n);
  int rc = ::pclose(p);
  r.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  unsigned code = 0;
  char version[16] = {0};
  std::sscanf(status.c_str(), "%u %15s", &code, version);
  r.status = code;
  r.version = std::string(version) == "2" ? 20 : 11;
  r.body = slurp(out);
  r.headers = slurp(hdr);
  return r;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string recv_until(int fd, std::string_view needle, int count) {
  std::string out;
  char buf[65536];
  auto occurrences = [&] {
    int k = 0;
    for (std::size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + needle.size())) ++k;
    return k;
  };
  while (occurrences() < count) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qm::http::test
