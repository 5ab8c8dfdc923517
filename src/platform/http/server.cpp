// Listeners and connection set-up: binding, the accept loops with the connection count, the TLS
// handshake with its time limit, and the choice between the HTTP/1.1 and HTTP/2 codecs.
//
// A listener accepts on every worker: each worker context has its own descriptor of the one
// listening socket (a dup of it) with its own accept loop, and serves the connections it accepted.
// There is one socket bound, so a second process binding the same address still fails; and with
// the one queue of connections, the loops take them, under a lock, in the order they came.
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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/socket.h>
#endif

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
// How long the plain listener stops accepting after an accept error it logs, and the TLS
// listener after any accept error.
constexpr auto kPlainAcceptPause = std::chrono::seconds(1);
constexpr auto kTlsAcceptPause = std::chrono::milliseconds(50);
// A worker's share of a listener's connections: a loop whose worker holds more than the listener's
// open connections divided by its loops, plus kAcceptSlack, waits before it accepts, until one of
// its worker's connections ends or kAcceptDefer has passed, so that the loops of workers under
// their share, woken by the same connections, take them first. Each loop accepts the connections
// it is woken for before waiting again, whatever its share: a worker over its share takes a
// connection at most kAcceptDefer later, never not at all. Held near even so, the connections a
// burst leaves on each worker, and the memory each worker's allocator arena keeps after them, stay
// near the burst's own share; without it the first worker woken took most of a burst, and every
// arena kept what the largest burst had left on it.
constexpr std::size_t kAcceptSlack = 2;
constexpr auto kAcceptDefer = std::chrono::milliseconds(1);
// How long the soft descriptor limit, once read, is used to admit connections: the accept loops
// read it again when they find it older than this, not on every connection. A limit lowered on the
// running process holds for the connections accepted from then on, at most this much later. A
// connection is never refused on the value held: the limit is read again first, so a limit raised
// holds at once (the value held may have been read while the limit was lower).
constexpr auto kFileLimitRefresh = std::chrono::milliseconds(10);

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

// Another descriptor of the listening socket `listening` (of `protocol`) on `ex`'s context, closed
// on exec; none where the platform has no dup, when the process is out of descriptors, or when the
// context cannot take it.
std::optional<tcp::acceptor> duplicate(tcp::acceptor& listening, const tcp& protocol,
                                       const asio::any_io_executor& ex) {
#if defined(__unix__) || defined(__APPLE__)
  int copy = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.assign(protocol, copy, ec);
  if (!ec) return acceptor;
  ::close(copy);
#else
  (void)listening;
  (void)protocol;
  (void)ex;
#endif
  return std::nullopt;
}

std::expected<tcp::acceptor, Failure> bind_listener(const asio::any_io_executor& ex,
                                                    const net::SocketAddress& addr) {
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

#ifdef __linux__
// Asio marks every socket it is handed as possibly sharing its connection with another
// descriptor, so that closing it takes the descriptor out of the reactor first (one epoll_ctl):
// the kernel does that itself only with the connection's last descriptor. A socket accepted by
// accept_into is its connection's only descriptor, and non-blocking from the accept. adopt
// records both in the socket's state, as Asio's own ioctl would have recorded the second (and the
// caller's non_blocking(true) too, for `user_non_blocking`), so that no call makes either system
// call again for it.
struct AcceptedSocket : tcp::socket {
  static void adopt(tcp::socket& socket, bool user_non_blocking) {
    namespace ops = asio::detail::socket_ops;
    auto& state = (socket.*(&AcceptedSocket::impl_)).get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking |
                                         (user_non_blocking ? ops::user_set_non_blocking : 0));
  }
};
#endif

// Accepts one waiting connection from `acceptor` (non-blocking) into `socket`, with its peer in
// `remote`. On Linux the socket comes non-blocking and closed on exec from accept4, made known to
// Asio as such: `user_non_blocking` for a socket its caller would set non-blocking itself. As
// Asio's own accept, an accept that fails for the connection alone (ECONNABORTED, EPROTO) takes
// the next one.
void accept_into(tcp::acceptor& acceptor, tcp::socket& socket, tcp::endpoint& remote, bool user_non_blocking,
                 boost::system::error_code& ec) {
#ifdef __linux__
  for (;;) {
    socklen_t length = static_cast<socklen_t>(remote.capacity());
    int fd = ::accept4(acceptor.native_handle(), remote.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == ECONNABORTED || error == EPROTO) continue;
      ec = boost::system::error_code(error, boost::system::system_category());
      return;
    }
    remote.resize(length);
    socket.assign(remote.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    AcceptedSocket::adopt(socket, user_non_blocking);
    return;
  }
#else
  (void)user_non_blocking;
  acceptor.accept(socket, remote, ec);
#endif
}

// Takes `bytes` into `seen`, wiping them from the thread's read buffer: whether the bytes seen now
// either are the HTTP/2 client preface or cannot become it.
bool sniffed(std::string& seen, std::string_view bytes) {
  seen.append(bytes);
  detail::wipe_read(bytes);
  std::size_t k = std::min(seen.size(), detail::kH2Preface.size());
  return k == detail::kH2Preface.size() || seen.compare(0, k, detail::kH2Preface.substr(0, k)) != 0;
}

// A sniff's first read, made at once: 1 when what it read decides, 0 when more must be waited
// for, -1 at an end of the stream.
template <class Stream>
int sniff_now(Stream& stream, std::string& seen) {
  auto [ec, bytes] = detail::read_now(stream, kSniffRead);
  if (ec == asio::error::would_block) return 0;
  if (ec) return -1;
  return sniffed(seen, bytes) ? 1 : 0;
}

// Reads until the bytes seen either are the HTTP/2 client preface or cannot become it, closing
// `lowest` (the stream's socket) if that takes past `by`: none then, or on any other end. The
// deadline's timer is set only once a read must wait, as a connection's first bytes have mostly
// come by the time it is served. The reads are made in functions of their own, so that this frame,
// whose memory the codec's own frame may take over once it ends, stays small.
template <class Stream>
asio::awaitable<std::optional<std::string>> sniff(Stream& stream, tcp::socket& lowest,
                                                  detail::Clock::time_point by) {
  std::string seen;
  const int now = sniff_now(stream, seen);
  if (now > 0) co_return seen;
  if (now < 0) co_return std::nullopt;
  auto deadline = std::make_unique<detail::ReadDeadline>(lowest.get_executor(), lowest);
  deadline->arm(by);
  for (;;) {
    auto [ec, bytes] = co_await detail::read_ready(stream, kSniffRead);
    if (ec || !lowest.is_open()) co_return std::nullopt;
    if (sniffed(seen, bytes)) co_return seen;
  }
}

// Open connections of every listener of the process; each holds descriptors.
std::atomic<std::size_t> g_connections{0};

using SteadyTicks = std::chrono::steady_clock::rep;
constexpr SteadyTicks kNever = std::numeric_limits<SteadyTicks>::min();
constexpr SteadyTicks kFileLimitRefreshTicks =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFileLimitRefresh).count();
constexpr std::size_t kNoFileLimit = std::numeric_limits<std::size_t>::max();

// The soft descriptor limit as last read (kNoFileLimit: none), and when, in steady-clock ticks.
std::atomic<std::size_t> g_file_limit{kNoFileLimit};
std::atomic<SteadyTicks> g_file_limit_read_at{kNever};

// The soft descriptor limit read now, and held for the callers of file_limit().
std::size_t read_file_limit() {
  auto limit = proc::open_file_limit();
  std::size_t value = limit ? *limit : kNoFileLimit;
  g_file_limit.store(value, std::memory_order_relaxed);
  return value;
}

// The soft descriptor limit, read again by the first caller that finds the value held older than
// kFileLimitRefresh; the others meanwhile use the value held.
std::size_t file_limit() {
  SteadyTicks now = std::chrono::steady_clock::now().time_since_epoch().count();
  SteadyTicks read_at = g_file_limit_read_at.load(std::memory_order_relaxed);
  if ((read_at == kNever || now - read_at >= kFileLimitRefreshTicks) &&
      g_file_limit_read_at.compare_exchange_strong(read_at, now, std::memory_order_relaxed))
    return read_file_limit();
  return g_file_limit.load(std::memory_order_relaxed);
}

// The most connections the process holds under the descriptor limit `limit`, keeping `reserve`
// descriptors for the rest of the process (half of them under a limit below twice the reserve).
std::size_t connection_cap(std::size_t limit, std::size_t reserve) {
  if (limit == kNoFileLimit) return kNoFileLimit;
  return limit > 2 * reserve ? limit - reserve : limit / 2;
}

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
    // Refused only against a limit read after the connection was accepted: the value held may
    // predate a limit raised since.
    std::size_t open = g_connections.fetch_add(1, std::memory_order_relaxed);
    if (open >= connection_cap(file_limit(), reserve) && open >= connection_cap(read_file_limit(), reserve)) {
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

  // A place for a connection from `ip`, or none: its socket then closes unserved.
  std::optional<ConnectionSlot> admit(const net::IpAddress& ip) const {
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

bool concerns_one_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// What the accept loops of one listener share.
struct Listener {
  Listener(const ServerOptions& o, Handler h, std::shared_ptr<TlsServerConfig> t)
      : admission(o), handler(std::move(h)), options(o), tls(std::move(t)) {}

  const Admission admission;
  const Handler handler;
  const ServerOptions options;
  const std::shared_ptr<TlsServerConfig> tls;  // null for plain HTTP
  // Whether its accepted sockets come with TCP_NODELAY set, from the listening socket's own.
  bool no_delay_inherited = false;

  // The end of the pause after an accept error on the plain listener, shared by its loops: an
  // error starts one of kPlainAcceptPause unless one is under way, and only the error that starts
  // it is logged, so the listener logs one message per pause whatever the number of its loops.
  // While it lasts no loop accepts, as for a listener with one accept loop.
  std::atomic<SteadyTicks> paused_until{kNever};

  // Held by a loop from its accept to the admission of what it accepted, so that connections are
  // admitted in the order the listening socket queued them whichever worker takes each: the
  // per-peer cap refuses a peer's newest connection, never one it opened before. A pause starts
  // under it too, so that no loop accepts once another has met the error that starts it.
  std::mutex accepting;

  // The end of the pause under way, if any.
  std::optional<std::chrono::steady_clock::time_point> pause_under_way() const {
    using std::chrono::steady_clock;
    SteadyTicks until = paused_until.load(std::memory_order_relaxed);
    if (until == kNever || until <= steady_clock::now().time_since_epoch().count()) return std::nullopt;
    return steady_clock::time_point(steady_clock::duration(until));
  }

  // When the loop that met `ec` resumes accepting; logs the error when it starts the pause.
  std::chrono::steady_clock::time_point pause_after(const boost::system::error_code& ec) {
    using std::chrono::steady_clock;
    auto now = steady_clock::now();
    SteadyTicks until = paused_until.load(std::memory_order_relaxed);
    SteadyTicks next = (now + kPlainAcceptPause).time_since_epoch().count();
    while (until <= now.time_since_epoch().count()) {
      if (paused_until.compare_exchange_weak(until, next, std::memory_order_relaxed)) {
        log::error(kLogTarget, "accept error: " + ec.message());
        return steady_clock::time_point(steady_clock::duration(next));
      }
    }
    return steady_clock::time_point(steady_clock::duration(until));
  }

  // The connections open on each loop's worker (indexed as the loops), and on all of them.
  std::unique_ptr<std::atomic<std::size_t>[]> open_on;
  std::atomic<std::size_t> open{0};
  std::size_t loops = 1;

  void start_loops(std::size_t n) {
    loops = n;
    open_on = std::make_unique<std::atomic<std::size_t>[]>(n);
  }

  // Whether loop `i`'s worker holds more than its share of the listener's connections.
  bool over_share(std::size_t i) const {
    return open_on[i].load(std::memory_order_relaxed) * loops >
           open.load(std::memory_order_relaxed) + kAcceptSlack * loops;
  }

  void opened(std::size_t i) {
    open_on[i].fetch_add(1, std::memory_order_relaxed);
    open.fetch_add(1, std::memory_order_relaxed);
  }
  void closed(std::size_t i) {
    open_on[i].fetch_sub(1, std::memory_order_relaxed);
    open.fetch_sub(1, std::memory_order_relaxed);
  }

  // When the loop that met `ec` accepts again: at once for an error that passes (a signal, or on
  // the plain listener one that concerns one connection), else after the listener's pause.
  std::optional<std::chrono::steady_clock::time_point> resume_after(const boost::system::error_code& ec) {
    if (ec == asio::error::interrupted) return std::nullopt;
    if (tls) return std::chrono::steady_clock::now() + kTlsAcceptPause;
    if (concerns_one_connection(ec)) return std::nullopt;
    return pause_after(ec);
  }
};

// The listener's handler and options, each held with the listener: HTTP/2 handlers may outlive
// their connection.
std::shared_ptr<const Handler> handler_of(const std::shared_ptr<const Listener>& listener) {
  return std::shared_ptr<const Handler>(listener, &listener->handler);
}
std::shared_ptr<const ServerOptions> options_of(const std::shared_ptr<const Listener>& listener) {
  return std::shared_ptr<const ServerOptions>(listener, &listener->options);
}

void set_nodelay(const Listener& listener, tcp::socket& socket) {
  if (listener.no_delay_inherited) return;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// The work between a connection task's waits is done in functions such as these, so that the
// task's frame, which an idle connection holds, stays small.
void make_non_blocking(tcp::socket& socket) {
  boost::system::error_code not_set;  // left blocking, serve_h1 writes through Asio's operations alone
  if (!socket.non_blocking()) socket.non_blocking(true, not_set);
}
void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// A connection's task holds its listener (options, handler, TLS set-up) for its whole life.
asio::awaitable<void> plain_connection(tcp::socket socket, net::SocketAddress peer,
                                       [[maybe_unused]] ConnectionSlot slot,
                                       std::shared_ptr<const Listener> listener) {
  const ServerOptions& options = listener->options;
  auto first_head_by = detail::Clock::now() + options.first_request_timeout;
  set_nodelay(*listener, socket);
  // Non-blocking before its first operation, as both Asio's operations and serve_h1's writes in
  // place need it: the mode is then set once for the connection, not once for each of them (and
  // not at all for a socket accepted non-blocking).
  make_non_blocking(socket);
  std::optional<std::string> initial = co_await sniff(socket, socket, first_head_by);
  if (!initial) co_return;
  if (initial->starts_with(detail::kH2Preface))
    co_await detail::serve_h2(socket, *initial, peer, handler_of(listener), options_of(listener));
  else
    co_await detail::serve_h1(socket, *initial, peer, listener->handler, options, first_head_by);
  // The close alone ends the connection as a shutdown before it would (a FIN after what was
  // written, or a reset over unread bytes): the socket's descriptor is not shared.
  close_quietly(socket);
}

asio::awaitable<void> tls_connection(tcp::socket socket, net::SocketAddress peer,
                                     [[maybe_unused]] ConnectionSlot slot,
                                     std::shared_ptr<const Listener> listener) {
  const ServerOptions& options = listener->options;
  auto first_head_by = detail::Clock::now() + options.first_request_timeout;
  set_nodelay(*listener, socket);
  detail::TlsStream stream(std::move(socket), listener->tls->context.native_handle());
  auto& lowest = stream.next_layer();
  // One timer bounds the handshake, and later the wait for the peer's close_notify: a peer that
  // never finishes either must not keep the connection.
  asio::steady_timer bound(co_await asio::this_coro::executor);
  auto close_at = [&bound, &lowest](std::chrono::steady_clock::duration limit) {
    bound.expires_after(limit);
    bound.async_wait([&lowest](boost::system::error_code e) {
      if (!e) close_quietly(lowest);
    });
  };

  close_at(kHandshakeLimit);
  auto hec = co_await stream.handshake();
  bound.cancel();
  if (hec || !lowest.is_open()) co_return;

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  bool h2 = proto_len == 2 && std::memcmp(proto, "h2", 2) == 0;
  if (h2) {
    // The client preface comes within the first request's limit, as on a plain connection.
    std::optional<std::string> preface = co_await sniff(stream, lowest, first_head_by);
    if (!preface) co_return;
    co_await detail::serve_h2(stream, *preface, peer, handler_of(listener), options_of(listener));
  } else {
    std::string none;
    co_await detail::serve_h1(stream, none, peer, listener->handler, options, first_head_by);
  }

  if (lowest.is_open()) {
    close_at(kShutdownLimit);
    auto sec = co_await stream.shutdown();
    (void)sec;  // stream_truncated and the like are a normal end
    bound.cancel();
  }
  close_quietly(lowest);
}

// A loop's wait while its worker is over its share, which the end of any connection it accepted
// cuts short (both on the loop's worker).
struct ShareWait {
  explicit ShareWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool waiting = false;
};

// One worker's accept loop (the listener's loop `index`), on that worker's own descriptor of the
// listening socket: it accepts until no connection is waiting, admitting each and serving it on the
// same worker (after kAcceptDefer while the worker holds more than its share), then waits for
// the socket to be readable. The peer's address comes from the accept itself. The socket's
// readiness is reported once per new connection (edge-triggered), so the loop accepts before it
// waits again whenever it may have missed one: at its start and after a pause.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Listener> listener, std::size_t index) {
  const auto ex = acceptor.get_executor();
  asio::steady_timer pause(ex);
  auto share_wait = std::make_shared<ShareWait>(ex);
  // The accepts below run under the listener's lock and must not wait for a connection: a socket
  // that cannot be made non-blocking accepts nothing, as a worker without a descriptor.
  boost::system::error_code not_set;
  acceptor.non_blocking(true, not_set);
  if (not_set) co_return;
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> resume;
    boost::system::error_code ec;
    for (;;) {
      if (listener->over_share(index)) {
        share_wait->timer.expires_after(kAcceptDefer);
        share_wait->waiting = true;
        co_await share_wait->timer.async_wait(tuple_awaitable);
        share_wait->waiting = false;
      }
      tcp::socket socket(ex);
      tcp::endpoint remote;
      // A loop that finds another accepting leaves the queue to it and waits: that one accepts
      // until the queue is empty, and a connection queued after that makes the socket readable
      // for every loop again. So no loop ever sleeps on the lock.
      std::unique_lock lock(listener->accepting, std::try_to_lock);
      if (!lock.owns_lock()) break;
      if ((resume = listener->pause_under_way())) break;
      accept_into(acceptor, socket, remote, !listener->tls, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        resume = listener->resume_after(ec);
        if (resume) break;
        continue;
      }
      net::SocketAddress peer = from_endpoint(remote);
      auto slot = listener->admission.admit(peer.ip);
      lock.unlock();
      if (!slot) continue;  // the socket closes here, keeping descriptors for the rest of the process
      listener->opened(index);
      auto ended = [listener, index, share_wait](std::exception_ptr failure) {
        listener->closed(index);
        if (share_wait->waiting) share_wait->timer.cancel();
        connection_ended(std::move(failure));
      };
      if (listener->tls)
        asio::co_spawn(ex, tls_connection(std::move(socket), peer, std::move(*slot), listener),
                       std::move(ended));
      else
        asio::co_spawn(ex, plain_connection(std::move(socket), peer, std::move(*slot), listener),
                       std::move(ended));
    }
    if (resume) {
      pause.expires_at(*resume);
      co_await pause.async_wait(tuple_awaitable);
    } else {
      co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
    }
  }
}

// An accept loop ends only by an exception (out of memory): it goes to the worker's run loop,
// which logs it.
void loop_ended(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// Serves `listening`, bound on the first worker's context, for ever: the first worker accepts on
// it, each further worker on a duplicate of it. A worker whose duplicate cannot be made accepts
// nothing; the others serve.
asio::awaitable<Failure> serve(tcp::acceptor listening, tcp protocol, std::shared_ptr<Listener> listener) {
  (void)file_limit();  // read once before the first connection
#ifdef __linux__
  // Linux gives each accepted socket the listening socket's TCP_NODELAY, which saves setting it
  // on every connection; where it cannot be set here, each connection sets its own.
  boost::system::error_code no_delay;
  listening.set_option(tcp::no_delay(true), no_delay);
  listener->no_delay_inherited = !no_delay;
#endif
  std::vector<std::pair<std::size_t, tcp::acceptor>> copies;
  for (std::size_t i = 1; i < rt::worker_count(); ++i)
    if (auto copy = duplicate(listening, protocol, rt::context(i).get_executor()))
      copies.emplace_back(i, std::move(*copy));
  listener->start_loops(copies.size() + 1);
  for (std::size_t n = 0; n < copies.size(); ++n)
    asio::co_spawn(rt::context(copies[n].first), accept_loop(std::move(copies[n].second), listener, n + 1),
                   loop_ended);
  asio::co_spawn(rt::context(0), accept_loop(std::move(listening), listener, 0), loop_ended);
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (;;) {
    idle.expires_after(std::chrono::hours(24));
    co_await idle.async_wait(tuple_awaitable);
  }
}

}  // namespace

asio::awaitable<Failure> serve_http(net::SocketAddress addr, Handler handler, ServerOptions options) {
  ignore_sigpipe();
  auto acceptor = bind_listener(rt::context(0).get_executor(), addr);
  if (!acceptor) co_return acceptor.error();
  co_return co_await serve(std::move(*acceptor), to_endpoint(addr).protocol(),
                           std::make_shared<Listener>(options, std::move(handler), nullptr));
}

asio::awaitable<Failure> serve_https(net::SocketAddress addr, std::shared_ptr<TlsServerConfig> tls,
                                     Handler handler, ServerOptions options) {
  ignore_sigpipe();
  auto acceptor = bind_listener(rt::context(0).get_executor(), addr);
  if (!acceptor) co_return acceptor.error();
  co_return co_await serve(std::move(*acceptor), to_endpoint(addr).protocol(),
                           std::make_shared<Listener>(options, std::move(handler), std::move(tls)));
}

}  // namespace qm::http
