#include "platform/http/detail/read_buffer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

namespace qm::http::detail {
namespace {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The calling thread's read buffer, made on its first read and left unfilled: only the bytes
// read into it are ever touched.
char* thread_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  return buffer.get();
}

}  // namespace

asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> read_ready(asio::ip::tcp::socket& socket,
                                                                                 std::size_t most) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);  // read_some below must not block
  if (ec) co_return std::tuple(ec, std::string_view());
  for (;;) {
    if (auto wec = co_await wait_for_bytes(socket)) co_return std::tuple(wec, std::string_view());
    char* buffer = thread_buffer();
    std::size_t n = socket.read_some(asio::buffer(buffer, std::min(most, kReadBufferSize)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return std::tuple(ec, std::string_view(buffer, n));
  }
}

asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> read_ready(TlsStream& stream,
                                                                                 std::size_t most) {
  for (;;) {
    if (auto wec = co_await stream.wait_readable()) co_return std::tuple(wec, std::string_view());
    char* buffer = thread_buffer();
    boost::system::error_code ec;
    std::size_t n = stream.read_now(asio::buffer(buffer, std::min(most, kReadBufferSize)), ec);
    if (ec == asio::error::would_block) continue;
    co_return std::tuple(ec, std::string_view(buffer, n));
  }
}

asio::awaitable<boost::system::error_code> wait_for_bytes(asio::ip::tcp::socket& socket) {
  // A one-byte peek is one of Asio's reads: tried at once, completed through the scheduler (so a
  // peer that keeps the socket full cannot hold the thread), and ended by cancel() or close().
  char probe = 0;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek,
                                               tuple_awaitable);
  (void)n;
  co_return ec;
}

}  // namespace qm::http::detail
