// libFuzzer target: the HTTP/2 server session with the engine's own callbacks, read loop, writer and
// timers. The input follows the client preface on one end of a socket pair; the engine serves the
// other end with small limits, so that refusals, the 431 answer, waiting handlers and held output
// are all reachable. Once the engine has done what it can with the input, the peer closes, and every
// task of the connection must end by itself (a task left behind shows as a hang or a leak).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http/detail/connection.hpp"

namespace {

namespace asio = boost::asio;
using qm::http::Request;
using qm::http::Response;

// /body echoes the request body; /big answers 256 KiB; /wait answers after a short timer; anything
// else answers its path.
asio::awaitable<Response> handle(Request& req) {
  Response r;
  if (req.path == "/body") {
    auto body = co_await req.read_body();
    r.body = body ? *body : std::string("refused");
  } else if (req.path == "/big") {
    r.body.assign(256 * 1024, 'b');
  } else if (req.path == "/wait") {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    r.body = "waited";
  } else {
    r.body = req.path;
  }
  r.set_header("Content-Type", "text/plain");
  co_return r;
}

void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// Small bounds, so that short inputs reach every limit.
const qm::http::ServerOptions& small_limits() {
  static const qm::http::ServerOptions options = [] {
    qm::http::ServerOptions o;
    o.h2.max_header_list = 1024;
    o.h2.max_streams = 8;
    o.h2.max_running = 2;
    o.h2.pending_budget = 300 * 1024;
    o.h2.send_timeout = std::chrono::milliseconds(50);
    o.idle_timeout = std::chrono::milliseconds(50);
    return o;
  }();
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  asio::io_context ctx;
  asio::ip::tcp::socket server(ctx);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  auto handler = std::make_shared<const qm::http::Handler>(handle);
  auto options = std::make_shared<const qm::http::ServerOptions>(small_limits());
  qm::net::SocketAddress peer;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::string initial(qm::http::detail::kH2Preface);
        co_await qm::http::detail::serve_h2(server, initial, peer, handler, options);
        done = true;
      },
      asio::detached);

  // The input in two writes, so that a frame can straddle two reads.
  std::size_t half = size / 2;
  if (half > 0 && ::send(fds[1], data, half, MSG_NOSIGNAL) < 0) std::abort();
  for (int i = 0; i < 8 && ctx.poll() > 0; ++i) drain(fds[1]);
  if (size > half && ::send(fds[1], data + half, size - half, MSG_NOSIGNAL) < 0 && errno != EPIPE)
    std::abort();
  for (int i = 0; i < 64 && ctx.poll() > 0; ++i) drain(fds[1]);
  drain(fds[1]);
  ::close(fds[1]);
  ctx.run_for(std::chrono::seconds(5));
  if (!done || !ctx.stopped()) std::abort();  // a task of the connection did not end
  return 0;
}
