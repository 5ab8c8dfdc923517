// Full TLS handshakes per second against a running server, one request per connection and no
// session resumption: every connection is a new SSL object from a context without a client
// session cache, and nothing of an earlier session is offered. Used by bench/http/accept_rate.sh.
//
//   bench_handshakes <port> <threads> <seconds> [tls1.3|tls1.2]
//
// Each thread connects to 127.0.0.1:<port>, completes the handshake (TLS 1.3 by default), sends
// "GET / HTTP/1.1" with "Connection: close", reads the answer to its end, sends close_notify and
// closes, again and again for <seconds>. Prints one line:
//   <handshakes per second> <failed connections> <resumed sessions> <client CPU %>
// where the CPU figure is this process's user and system time over the wall time (100 = one core),
// so that a saturated load generator shows. Talks to 127.0.0.1 only. Prints figures only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct Counts {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<long> resumed{0};
};

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One connection: handshake, request, the answer to its end. True when an HTTP answer came.
bool one_connection(SSL_CTX* ctx, int port, Counts& counts) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  if (ok && SSL_session_reused(ssl)) counts.resumed.fetch_add(1, std::memory_order_relaxed);
  ok = ok && SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) == static_cast<int>(kRequest.size());
  std::string answer;
  char buf[4096];
  for (int n; ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ok = ok && answer.starts_with("HTTP/1.1 ");
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_handshakes <port> <threads> <seconds> [tls1.3|tls1.2]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  int version = argc > 4 && std::string_view(argv[4]) == "tls1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  Counts counts;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  double cpu_before = cpu_seconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (Clock::now() < end) {
        if (one_connection(ctx, port, counts))
          counts.done.fetch_add(1, std::memory_order_relaxed);
        else
          counts.failed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (auto& t : pool) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_before;
  std::printf("%.0f %ld %ld %.0f\n", static_cast<double>(counts.done.load()) / wall, counts.failed.load(),
              counts.resumed.load(), 100.0 * cpu / wall);
  SSL_CTX_free(ctx);
  return 0;
}
