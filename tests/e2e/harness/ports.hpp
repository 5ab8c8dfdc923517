#pragma once
// A loopback TCP port for a test server, chosen below the kernel's ephemeral range. A port the
// kernel hands out from that range (bind to port 0) is only free until some client's outgoing
// connection is given it, and the hostile rows open thousands of connections while other tests
// start their servers.
//
// Each port handed out is also claimed, for the life of the test process, by an abstract Unix
// socket named after it: two test processes that start servers at the same moment could otherwise
// pick the same free port, and the one whose server loses the bind would then talk to the other's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace qm::test {

// Claims `port` for this process until it ends (the socket is never closed); false when another
// process, or an earlier call of this one, holds it.
inline bool claim_port(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to claim with: the bind check alone decides
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  char name[48];
  const int len = std::snprintf(name, sizeof name, "quillmere-test-port-%d", port);
  std::memcpy(a.sun_path + 1, name, static_cast<std::size_t>(len));  // sun_path[0] = 0: abstract
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(len));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0) return true;
  ::close(fd);
  return false;
}

inline std::uint16_t unused_loopback_port() {
  int low = 32768;  // the usual start of the ephemeral range
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0, last = 0;
    if (range >> first >> last && first > 2048) low = first;
  }
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> candidate(low / 2, low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = candidate(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the server binds
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free && claim_port(port)) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace qm::test
