// libFuzzer target: the HTTP/1.1 codec's read loop (serve_h1) on arbitrary bytes from a peer. The
// bytes arrive over a connected socket pair, then the peer ends its side and reads every answer.
// The handler reads the body of some requests and leaves others to be drained. A request that
// reaches the handler must carry a framing the codec accepts: no Transfer-Encoding but one
// `chunked`, and none before HTTP/1.1.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/detail/connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_chunked(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i)
    if ((v[i] | 0x20) != "chunked"[i]) return false;
  return true;
}

asio::awaitable<qm::http::Response> handle(qm::http::Request& req) {
  int codings = 0;
  for (const auto& h : req.headers) {
    if (h.name != "transfer-encoding") continue;
    if (++codings > 1 || req.http_version != 11 || !is_chunked(h.value)) std::abort();
  }
  qm::http::Response res;
  if (req.path.size() % 2 == 0) {
    auto body = co_await req.read_body();
    res.body = body ? *body : std::string("refused");
  }
  res.status = req.method == "HEAD" ? 204 : 200;
  co_return res;
}

asio::awaitable<void> serve(tcp::socket& server) {
  qm::http::ServerOptions options;
  std::string initial;
  co_await qm::http::detail::serve_h1(server, initial, qm::net::SocketAddress{}, qm::http::Handler(handle),
                                      options, qm::http::detail::Clock::now() + std::chrono::seconds(10));
  boost::system::error_code ignored;
  server.close(ignored);
}

asio::awaitable<void> peer(tcp::socket& client, std::string input) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(input), tuple_awaitable);
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[16384];
  while (!ec) std::tie(ec, n) = co_await client.async_read_some(asio::buffer(buf), tuple_awaitable);
  client.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  asio::io_context ctx;
  tcp::socket server(ctx), client(ctx);
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);
  asio::co_spawn(ctx, serve(server), asio::detached);
  asio::co_spawn(ctx, peer(client, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  ctx.run();
  return 0;
}
