// Listeners and connection set-up: binding, the accept loops with the connection count, the TLS
// handshake with its time limit, and the choice between the HTTP/1.1 and HTTP/2 codecs.
#include "platform/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/core/process.hpp"
#include "platform/core/runtime.hpp"
#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/read_buffer.hpp"
#include "platform/http/detail/tls_context.hpp"
#include "platform/http/detail/tls_stream.hpp"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "http::server";
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
// The most the first read of a connection takes: what follows the preface is read by the codec.
constexpr std::size_t kSniffRead = 4096;

tcp::endpoint to_endpoint(const net::SocketAddress& a) {
  if (a.ip.is_v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.ip.bytes.data(), 16);
    return {asio::ip::address_v6(b), a.port};
  }
  asio::ip::address_v4::bytes_type b{a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2], a.ip.bytes[3]};
  return {asio::ip::address_v4(b), a.port};
}

net::SocketAddress from_endpoint(const tcp::endpoint& e) {
  net::SocketAddress out;
  out.port = e.port();
  auto addr = e.address();
  if (addr.is_v6()) {
    out.ip.is_v6 = true;
    auto b = addr.to_v6().to_bytes();
    std::memcpy(out.ip.bytes.data(), b.data(), 16);
  } else {
    auto b = addr.to_v4().to_bytes();
    std::memcpy(out.ip.bytes.data(), b.data(), 4);
  }
  return out;
}

void ignore_sigpipe() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::expected<tcp::acceptor, Failure> bind(const asio::any_io_executor& ex, const net::SocketAddress& addr) {
  tcp::endpoint ep = to_endpoint(addr);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Failure(ec.message()));
  return acceptor;
}

// Reads until the bytes seen either are the HTTP/2 client preface or cannot become it.
template <class Stream>
asio::awaitable<std::optional<std::string>> sniff(Stream& stream) {
  std::string seen;
  while (seen.size() < detail::kH2Preface.size()) {
    auto [ec, bytes] = co_await detail::read_ready(stream, kSniffRead);
    if (ec) co_return std::nullopt;
    seen.append(bytes);
    detail::wipe_read(bytes);
    std::size_t k = std::min(seen.size(), detail::kH2Preface.size());
    if (seen.compare(0, k, detail::kH2Preface.substr(0, k)) != 0) break;
  }
  co_return seen;
}

// Open connections of every listener of the process; each holds descriptors.
std::atomic<std::size_t> g_connections{0};

// A peer address as a key: the family, then the 16 address bytes.
using PeerKey = std::array<std::uint8_t, 17>;
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};
PeerKey key_of(const net::IpAddress& ip) {
  PeerKey k{};
  k[0] = ip.is_v6 ? 6 : 4;
  std::memcpy(k.data() + 1, ip.bytes.data(), ip.bytes.size());
  return k;
}

// Open connections per peer address, over every listener; an address leaves the map with its
// last connection.
std::mutex g_peers_mutex;
std::unordered_map<PeerKey, std::size_t, PeerKeyHash> g_peers;

// One connection's place in the counts, held by its task for the task's whole life.
class ConnectionSlot {
 public:
  // A place, unless the count has reached the soft descriptor limit less `reserve`, or `peer`
  // (null for an exempt address) already holds `per_peer` connections.
  static std::optional<ConnectionSlot> take(std::size_t reserve, const PeerKey* peer, std::size_t per_peer) {
    std::size_t cap = std::numeric_limits<std::size_t>::max();
    if (auto limit = proc::open_file_limit()) cap = *limit > 2 * reserve ? *limit - reserve : *limit / 2;
    if (g_connections.fetch_add(1, std::memory_order_relaxed) >= cap) {
      g_connections.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    ConnectionSlot slot;
    if (peer != nullptr) {
      std::lock_guard lock(g_peers_mutex);
      std::size_t& held = g_peers[*peer];
      if (held >= per_peer) {
        if (held == 0) g_peers.erase(*peer);
        return std::nullopt;  // the slot gives its place in the process count back
      }
      ++held;
      slot.peer_ = *peer;
    }
    return slot;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : held_(std::exchange(other.held_, false)), peer_(std::exchange(other.peer_, std::nullopt)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!held_) return;
    g_connections.fetch_sub(1, std::memory_order_relaxed);
    if (!peer_) return;
    std::lock_guard lock(g_peers_mutex);
    auto it = g_peers.find(*peer_);
    if (it != g_peers.end() && --it->second == 0) g_peers.erase(it);
  }

 private:
  ConnectionSlot() = default;
  bool held_ = true;
  std::optional<PeerKey> peer_;
};

// What the accept loops check each new connection against.
struct Admission {
  std::size_t reserve;
  std::size_t per_peer;
  std::vector<net::IpAddress> exempt;

  explicit Admission(const ServerOptions& o) : reserve(o.descriptor_reserve), per_peer(o.max_peer_connections) {
    for (const auto& entry : o.trusted_proxies)
      if (auto ip = net::IpAddress::parse(entry)) exempt.push_back(*ip);
  }

  // A place for the connection on `socket`, or none: the socket then closes with it.
  template <class Socket>
  std::optional<ConnectionSlot> admit(const Socket& socket) const {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;  // already gone
    net::IpAddress ip = from_endpoint(remote).ip;
    if (std::find(exempt.begin(), exempt.end(), ip) != exempt.end())
      return ConnectionSlot::take(reserve, nullptr, 0);
    PeerKey key = key_of(ip);
    return ConnectionSlot::take(reserve, &key, per_peer);
  }
};

// The end of every connection task: an exception that left it (the connection's socket is closed
// by then) is logged, and nothing else is touched.
void connection_ended(std::exception_ptr failure) {
  if (!failure) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::warn(kLogTarget, "connection failed", {log::display("error", std::move(what))});
}

void set_nodelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> plain_connection(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot,
                                       std::shared_ptr<const Handler> handler, ServerOptions options) {
  auto first_head_by = detail::Clock::now() + options.first_request_timeout;
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  net::SocketAddress peer = from_endpoint(remote);
  set_nodelay(socket);
  std::optional<std::string> initial;
  {
    detail::ReadDeadline deadline(co_await asio::this_coro::executor, socket);
    deadline.arm(first_head_by);
    initial = co_await sniff(socket);
  }
  if (!initial || !socket.is_open()) co_return;
  if (initial->starts_with(detail::kH2Preface))
    co_await detail::serve_h2(socket, std::move(*initial), peer, *handler, options);
  else
    co_await detail::serve_h1(socket, std::move(*initial), peer, *handler, options, first_head_by);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> tls_connection(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot,
                                     std::shared_ptr<TlsServerConfig> tls,
                                     std::shared_ptr<const Handler> handler, ServerOptions options) {
  auto first_head_by = detail::Clock::now() + options.first_request_timeout;
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  net::SocketAddress peer = from_endpoint(remote);
  set_nodelay(socket);
  detail::TlsStream stream(std::move(socket), tls->context.native_handle());
  auto& lowest = stream.next_layer();

  {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kHandshakeLimit);
    timer.async_wait([&lowest](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        lowest.close(ignored);
      }
    });
    auto hec = co_await stream.handshake();
    timer.cancel();
    if (hec || !lowest.is_open()) co_return;
  }

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  bool h2 = proto_len == 2 && std::memcmp(proto, "h2", 2) == 0;
  if (h2) {
    // The client preface comes within the first request's limit, as on a plain connection.
    std::optional<std::string> preface;
    {
      detail::ReadDeadline deadline(co_await asio::this_coro::executor, lowest);
      deadline.arm(first_head_by);
      preface = co_await sniff(stream);
    }
    if (!preface || !lowest.is_open()) co_return;
    co_await detail::serve_h2(stream, std::move(*preface), peer, *handler, options);
  } else {
    co_await detail::serve_h1(stream, {}, peer, *handler, options, first_head_by);
  }

  // close_notify, bounded: a peer that never answers it must not keep the connection.
  if (lowest.is_open()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kShutdownLimit);
    timer.async_wait([&lowest](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        lowest.close(ignored);
      }
    });
    auto sec = co_await stream.shutdown();
    (void)sec;  // stream_truncated and the like are a normal end
    timer.cancel();
  }
  boost::system::error_code ignored;
  lowest.close(ignored);
}

bool concerns_one_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<Failure> serve_http(net::SocketAddress addr, Handler handler, ServerOptions options) {
  ignore_sigpipe();
  auto acceptor = bind(co_await asio::this_coro::executor, addr);
  if (!acceptor) co_return acceptor.error();
  auto shared = std::make_shared<const Handler>(std::move(handler));
  const Admission admission(options);
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    asio::io_context& ctx = rt::next_context();
    auto [ec, socket] = co_await acceptor->async_accept(ctx, tuple_awaitable);
    if (ec) {
      if (concerns_one_connection(ec)) continue;
      log::error(kLogTarget, "accept error: " + ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto slot = admission.admit(socket);
    if (!slot) continue;  // the socket closes here, keeping descriptors for the rest of the process
    asio::co_spawn(ctx, plain_connection(std::move(socket), std::move(*slot), shared, options),
                   connection_ended);
  }
}

asio::awaitable<Failure> serve_https(net::SocketAddress addr, std::shared_ptr<TlsServerConfig> tls,
                                     Handler handler, ServerOptions options) {
  ignore_sigpipe();
  auto acceptor = bind(co_await asio::this_coro::executor, addr);
  if (!acceptor) co_return acceptor.error();
  auto shared = std::make_shared<const Handler>(std::move(handler));
  const Admission admission(options);
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    asio::io_context& ctx = rt::next_context();
    auto [ec, socket] = co_await acceptor->async_accept(ctx, tuple_awaitable);
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto slot = admission.admit(socket);
    if (!slot) continue;
    asio::co_spawn(ctx, tls_connection(std::move(socket), std::move(*slot), tls, shared, options),
                   connection_ended);
  }
}

}  // namespace qm::http
