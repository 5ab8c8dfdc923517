// The running server's process limits, as /proc shows them: no core file may be written, and the
// soft open-file limit is raised to the hard one whatever the parent left it at. And a listener out
// of descriptors: its accept errors are logged once per pause, after which accepting resumes; and
// the connection cap under the descriptor limit follows a limit changed on the running server.
// And the sockets it accepts, as its own descriptors show them (Linux, a process allowed to take
// the server's descriptors: root); and what idle TLS connections keep, as its resident memory
// shows it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// The soft and hard values of one line of /proc/PID/limits, as written there.
std::pair<std::string, std::string> limit_of(int pid, const std::string& name) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(name)) continue;
    std::istringstream fields(line.substr(name.size()));
    std::pair<std::string, std::string> out;
    fields >> out.first >> out.second;
    return out;
  }
  return {};
}

TEST(ProcessLimits, NoCoreDumpsAndTheOpenFileLimitRaised) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit lowered{std::min<rlim_t>(mine.rlim_cur, 256), mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);  // what the server inherits
  std::unique_ptr<ServerProcess> server;
  start_server(server);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  if (HasFatalFailure()) return;

  EXPECT_EQ(limit_of(server->pid(), "Max core file size"),
            std::make_pair(std::string("0"), std::string("0")));
  auto files = limit_of(server->pid(), "Max open files");
  EXPECT_EQ(files.first, files.second);
  EXPECT_EQ(files.second, mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The server accepts on every one of its workers. With no descriptor left, every worker's accept
// fails at once; the listener logs that once and pauses, and once descriptors are back a client
// that waited meanwhile is served.
TEST(ProcessLimits, AcceptErrorsAreLoggedOncePerPauseAndAcceptingResumes) {
  std::unique_ptr<ServerProcess> server;
  start_server(server);
  if (HasFatalFailure()) return;
  rlimit old{};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit none_left{0, old.rlim_max};  // no new descriptor of any number, the open ones kept
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &none_left, nullptr), 0);

  auto answer = std::async(std::launch::async, [&] { return get(server->url("/")); });
  const std::string line = "accept error: Too many open files";
  for (int i = 0; i < 400 && server->stdout_text().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto seen = std::chrono::steady_clock::now();
  ::prlimit(server->pid(), RLIMIT_NOFILE, &old, nullptr);
  bool restored_within_the_pause = std::chrono::steady_clock::now() - seen < std::chrono::milliseconds(500);

  HttpResponse response = answer.get();
  EXPECT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.status, 303);
  std::string out = server->stdout_text();
  ASSERT_GE(count_of(out, line), 1u) << out << server->stderr_text();
  // One pause for all the workers that met the error: one message (a slower restore may have let a
  // second pause begin).
  if (restored_within_the_pause) {
    EXPECT_EQ(count_of(out, line), 1u) << out;
  }
}

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// A loopback connection to `port` kept open after the answer to one request; -1 on failure.
int connect_kept(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string_view ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char answer[16] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size()) &&
      ::recv(fd, answer, sizeof answer, 0) > 0 && std::string_view(answer, 9) == "HTTP/1.1 ")
    return fd;
  ::close(fd);
  return -1;
}

// The server holds `held` kept-alive connections when its descriptor limit is lowered to twice that:
// the cap (half the limit, under twice the default reserve of 128) is reached, and a new
// connection is closed unanswered (an empty reply, or a reset where the request was unread), while
// descriptors remain for accepting it. Once the limit is raised again, the very next connection is
// served: the cap is never applied on a limit read before the connection came, however recently
// the server read it.
TEST(ProcessLimits, ConnectionsPastTheDescriptorCapAreClosedUntilTheLimitIsRaised) {
  std::unique_ptr<ServerProcess> server;
  start_server(server);
  if (HasFatalFailure()) return;
  const std::size_t base = open_descriptors(server->pid());
  const std::size_t held = base + 16;  // the limit 2 * held leaves about 16 descriptor numbers free
  if (2 * held > 256) GTEST_SKIP() << base << " descriptors open before any connection";
  rlimit old{};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  std::vector<int> kept;
  for (std::size_t i = 0; i < held; ++i)
    if (int fd = connect_kept(server->port()); fd >= 0) kept.push_back(fd);
  if (kept.size() < held) {
    for (int fd : kept) ::close(fd);
    FAIL() << kept.size() << " of " << held << " connections were answered";
  }

  rlimit lowered{2 * held, old.rlim_max};
  EXPECT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  // The lowered limit may hold a little later than this (the server reads it on a short period):
  // connections are admitted meanwhile, each served and closed.
  HttpResponse refused;
  for (int i = 0; i < 100 && refused.error.empty(); ++i) refused = get(server->url("/v1/sys/health"));
  ::prlimit(server->pid(), RLIMIT_NOFILE, &old, nullptr);
  HttpResponse after = get(server->url("/v1/sys/health"));
  for (int fd : kept) ::close(fd);

  EXPECT_EQ(refused.status, 0) << "a connection past the cap is closed unanswered";
  EXPECT_FALSE(refused.error.empty());
  EXPECT_TRUE(after.ok()) << after.error;
  EXPECT_EQ(after.status, 501) << "the health of a server not yet initialised";
  EXPECT_TRUE(server->running());
}

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
// The server's own descriptor of the connection whose client end is `client`, duplicated into this
// process, with the flags of the server's descriptor; -1 when none is found. `allowed`: whether
// this process may take the server's descriptors at all.
int server_end_of(int pid, int client, int& flags, bool& allowed) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  allowed = true;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) {
    allowed = errno != EPERM && errno != ENOSYS;  // a kernel or a sandbox without pidfds
    return -1;
  }
  int found = -1;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename()), 0));
    if (copy < 0) {
      if (errno == EPERM || errno == ENOSYS) allowed = false;
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      std::istringstream info(read_file(proc / "fdinfo" / entry.path().filename()));
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:")) flags = static_cast<int>(std::stol(line.substr(6), nullptr, 8));
      found = copy;
      break;
    }
    ::close(copy);
  }
  ::close(process);
  return found;
}

// A loopback connection to `port`, nothing sent on it; -1 on failure.
int connect_only(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Each accepted socket is set up by the accept itself and by the listening socket's options, with
// no system call of its own: it must still be non-blocking, closed on exec, and without Nagle's
// delay, on the plain and the TLS listener alike.
TEST(AcceptedSockets, AreNonBlockingClosedOnExecAndWithoutNagle) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions options;
    if (tls) options.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
    std::unique_ptr<ServerProcess> server;
    start_server(server, options);
    if (HasFatalFailure()) return;
    // A plain connection is known accepted once answered; a TLS one waits in its handshake, and is
    // looked for until the server has taken it.
    int client = tls ? connect_only(server->port()) : connect_kept(server->port());
    ASSERT_GE(client, 0);
    int flags = 0;
    bool allowed = true;
    int end = -1;
    for (int i = 0; i < 200 && end < 0 && allowed; ++i) {
      end = server_end_of(server->pid(), client, flags, allowed);
      if (end < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!allowed) {
      ::close(client);
      GTEST_SKIP() << "not allowed to take the server's descriptors";
    }
    ASSERT_GE(end, 0) << "the server's end of the connection";
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    EXPECT_EQ(::getsockopt(end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
    EXPECT_EQ(no_delay, 1);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(flags & O_CLOEXEC, 0);
    ::close(end);
    ::close(client);
  }
}
#endif

// The server's resident memory, in KiB (VmRSS); -1 where it cannot be read.
long resident_kib(int pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A TLS connection (ALPN http/1.1) kept open after one answered request, whose head is padded to
// `pad` bytes: one record of that size, which the server's session reads into its record buffer.
class KeptTls {
 public:
  KeptTls(SSL_CTX* ctx, int port, std::size_t pad) : fd_(connect_only(port)), ssl_(SSL_new(ctx)) {
    if (fd_ < 0 || ssl_ == nullptr) return;
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    std::string ask = "GET /v1/sys/health HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
    char answer[64] = {};
    answered_ = SSL_write(ssl_, ask.data(), static_cast<int>(ask.size())) == static_cast<int>(ask.size()) &&
                SSL_read(ssl_, answer, sizeof answer) > 0 && std::string_view(answer, 9) == "HTTP/1.1 ";
  }
  ~KeptTls() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  KeptTls(const KeptTls&) = delete;
  KeptTls& operator=(const KeptTls&) = delete;
  bool answered() const { return answered_; }

 private:
  int fd_;
  SSL* ssl_;
  bool answered_ = false;
};

// A TLS connection that has had nothing in flight for 100 ms (the server's release time) gives its
// session's record buffers back, which the next connections take again. Two batches of connections
// are opened, each left idle well past that time: the second may grow the server by little more
// than the sessions and tasks themselves, not by a record buffer each (a head of one large record
// fills that buffer, about 16 KiB).
//
// The server runs on kServerCpus CPUs, so with as many workers whatever the machine: a buffer
// given back is taken again from its worker's own heap, and with 16 workers a batch of 48 is
// spread too thinly for the second batch to land where the first left its buffers (about 29 KiB a
// connection, 27-34, against 20-24 on 2 to 8 CPUs).
#if !defined(__SANITIZE_ADDRESS__)  // whose quarantine keeps every freed block resident
TEST(TlsIdle, IdleConnectionsGiveTheirRecordBuffersBack) {
  constexpr int kBatch = 48;
  constexpr std::size_t kPad = 14 * 1024;
  // Per connection. Each takes about 24 KiB once its buffers are back, and about 40 holding them.
  constexpr long kBoundKib = 32;
  constexpr auto kIdle = std::chrono::milliseconds(1000);  // ten times the release time
  constexpr int kServerCpus = 4;
  ServerOptions options;
  options.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
  std::unique_ptr<ServerProcess> server;
  // The server takes the CPU mask of the thread that starts it.
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kServerCpus; ++cpu)
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &fewer);
      ++taken;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
  start_server(server, options);
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  if (HasFatalFailure()) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  auto batch = [&](std::vector<std::unique_ptr<KeptTls>>& into) {
    for (int i = 0; i < kBatch; ++i) into.push_back(std::make_unique<KeptTls>(ctx, server->port(), kPad));
    for (const auto& c : into) EXPECT_TRUE(c->answered());
  };
  std::vector<std::unique_ptr<KeptTls>> first, second;
  batch(first);
  std::this_thread::sleep_for(kIdle);
  const long before = resident_kib(server->pid());
  batch(second);
  std::this_thread::sleep_for(kIdle);
  const long after = resident_kib(server->pid());
  first.clear();
  second.clear();
  SSL_CTX_free(ctx);
  ASSERT_GE(before, 0);
  EXPECT_LT((after - before) / kBatch, kBoundKib) << "KiB per idle connection of the second batch";
  EXPECT_TRUE(server->running());
}
#endif

}  // namespace
}  // namespace qm::e2e
