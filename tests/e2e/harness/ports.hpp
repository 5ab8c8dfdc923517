#pragma once
// A loopback TCP port for a test server, chosen below the kernel's ephemeral range. A port the
// kernel hands out from that range (bind to port 0) is only free until some client's outgoing
// connection is given it, and the hostile rows open thousands of connections while other tests
// start their servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace qm::test {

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
    if (free) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace qm::test
