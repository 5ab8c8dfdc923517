#include "platform/http/detail/read_buffer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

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
  for (;;) {
    if (auto wec = co_await wait_for_bytes(socket)) co_return std::tuple(wec, std::string_view());
    auto read = read_now(socket, most);
    if (std::get<0>(read) != asio::error::would_block) co_return read;
  }
}

std::tuple<boost::system::error_code, std::string_view> read_now(asio::ip::tcp::socket& socket,
                                                                 std::size_t most) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);  // read_some below must not block
  if (ec) return std::tuple(ec, std::string_view());
  char* buffer = thread_buffer();
  std::size_t n = socket.read_some(asio::buffer(buffer, std::min(most, kReadBufferSize)), ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return std::tuple(ec, std::string_view(buffer, n));
}

std::tuple<boost::system::error_code, std::string_view> read_now(TlsStream&, std::size_t) {
  return std::tuple(asio::error::would_block, std::string_view());
}

asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> receive_ready(asio::ip::tcp::socket& socket,
                                                                                    std::size_t most) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);  // read_some below must not block
  if (ec) co_return std::tuple(ec, std::string_view());
  const std::size_t limit = std::min(most, kReadBufferSize);
  char first[kFirstReceiveBytes];
  const std::size_t want = std::min(limit, sizeof first);
  auto [rec, n] = co_await socket.async_receive(asio::buffer(first, want), tuple_awaitable);
  if (rec) co_return std::tuple(rec, std::string_view());
  char* buffer = thread_buffer();
  std::memcpy(buffer, first, n);
  wipe_bytes(first, n);
  if (n == want && want < limit) {
    // Whatever ends this read (would_block among them) is for the next read to meet again.
    std::size_t more = socket.read_some(asio::buffer(buffer + n, limit - n), ec);
    if (!ec) n += more;
  }
  co_return std::tuple(boost::system::error_code(), std::string_view(buffer, n));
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

void scrub_stack_soon(const asio::any_io_executor& executor) {
  // The flag is shared with the posted task, so a task destroyed unrun (its context shut down)
  // still clears it, and never writes into a thread that has ended.
  thread_local std::shared_ptr<std::atomic<bool>> pending;  // made on the thread's first call
  if (pending && pending->load(std::memory_order_relaxed)) return;
  if (!pending) pending = std::make_shared<std::atomic<bool>>(false);
  pending->store(true, std::memory_order_relaxed);
  struct Scrub {
    std::shared_ptr<std::atomic<bool>> pending;
    explicit Scrub(std::shared_ptr<std::atomic<bool>> p) : pending(std::move(p)) {}
    Scrub(Scrub&&) noexcept = default;
    ~Scrub() {
      if (pending) pending->store(false, std::memory_order_relaxed);
    }
    void operator()() {
      pending->store(false, std::memory_order_relaxed);
      scrub_stack();
    }
  };
  asio::post(executor, Scrub(pending));
}

asio::awaitable<boost::system::error_code> wait_for_bytes(asio::ip::tcp::socket& socket) {
  // A wait is never tried at once: the reactor re-arms the descriptor, and the wait completes
  // through the scheduler once the socket is readable (at once if it already is), so a peer that
  // keeps the socket full cannot hold the thread. cancel() or close() ends it. The read after it
  // is then the only one that touches the bytes: one system call per read, as a plain receive.
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, tuple_awaitable);
  co_return ec;
}

}  // namespace qm::http::detail
