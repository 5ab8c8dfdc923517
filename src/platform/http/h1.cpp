// HTTP/1.1 through Beast: keep-alive, pipelining, chunked bodies, Expect: 100-continue, HEAD, and
// bodies read lazily with the request-body limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <limits>

#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/text.hpp"

namespace qm::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// After a response that ends the connection while the peer may still be uploading, its data is read
// and dropped for a while before closing, so that the close does not reset the connection and
// destroy the response in flight.
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

enum class BodyState { Untouched, Complete, Failed };

template <class Stream>
struct Exchange {
  Stream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  bool expect_continue = false;
  bool continue_sent = false;
  bool too_large = false;  // the body exceeded the limit; the rest is unread
  bool broken = false;     // the stream failed while reading the body
  std::size_t consumed = 0;

  // Reads up to `max_total` body bytes (appending them to `sink` when given). True when the body
  // ended within that bound.
  asio::awaitable<bool> read_rest(std::string* sink, std::size_t max_total) {
    char chunk[kChunk];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = sizeof chunk - parser.get().body().size;
      consumed += got;
      if (consumed > max_total) {
        too_large = true;
        co_return false;
      }
      if (sink != nullptr) sink->append(chunk, got);
      if (ec) {
        broken = true;
        co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<std::expected<std::string, BodyError>> read_body() {
    if (too_large) co_return std::unexpected(BodyError::TooLarge);
    if (broken) co_return std::unexpected(BodyError::Incomplete);
    if (auto len = parser.content_length(); len && *len > kBodyLimit) {
      too_large = true;
      co_return std::unexpected(BodyError::TooLarge);
    }
    if (expect_continue && !continue_sent && !parser.is_done()) {
      continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
      (void)n;
      if (ec) {
        broken = true;
        co_return std::unexpected(BodyError::Incomplete);
      }
    }
    std::string body;
    if (auto len = parser.content_length()) body.reserve(static_cast<std::size_t>(*len));
    if (co_await read_rest(&body, kBodyLimit)) co_return body;
    co_return std::unexpected(too_large ? BodyError::TooLarge : BodyError::Incomplete);
  }
};

void fill_response(bhttp::response<bhttp::string_body>& res, Response& r, bool head) {
  res.result(static_cast<unsigned>(r.status));
  for (auto& h : r.headers) {
    std::string lower = to_lower(h.name);
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
    res.insert(h.name, h.value);
  }
  bool no_content = (r.status >= 100 && r.status < 200) || r.status == 204;
  if (no_content) return;
  res.set(bhttp::field::content_length, std::to_string(r.body.size()));
  if (!r.omit_body && !head) res.body() = std::move(r.body);
}

template <class Stream>
asio::awaitable<void> write_simple(Stream& stream, unsigned version, bhttp::status status) {
  bhttp::response<bhttp::string_body> res(status, version);
  res.set(bhttp::field::content_length, "0");
  res.keep_alive(false);
  co_await bhttp::async_write(stream, res, tuple_awaitable);
}

// Reads and drops what the peer still sends, bounded in bytes and time, after the last response.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kLingerTime);
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  char sink[kChunk];
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, std::string initial, const net::SocketAddress& peer,
                               const Handler& handler) {
  beast::flat_buffer buffer;
  if (!initial.empty()) {
    auto dst = buffer.prepare(initial.size());
    asio::buffer_copy(dst, asio::buffer(initial));
    buffer.commit(initial.size());
  }
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)rn;
    if (rec) {
      if (rec == bhttp::error::end_of_stream || rec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
        co_return;  // closed, reset or a transport failure: nothing to answer
      bool big = rec == bhttp::error::header_limit;
      co_await write_simple(stream, 11, big ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request);
      co_return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    split_target(msg.target(), req.path, req.query);
    req.headers.reserve(16);
    for (const auto& f : msg) req.headers.push_back({to_lower(f.name_string()), std::string(f.value())});
    req.peer = peer;
    req.http_version = msg.version() == 10 ? 10 : 11;
    bool head = msg.method() == bhttp::verb::head;
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();

    Exchange<Stream> ex{stream, buffer, parser};
    if (msg.version() >= 11) {
      auto it = msg.find(bhttp::field::expect);
      ex.expect_continue = it != msg.end() && beast::iequals(it->value(), "100-continue");
    }
    req.read_body = [&ex]() { return ex.read_body(); };

    Response response = co_await handler(req);

    // The body must be consumed (or the connection closed) before another request can be read.
    if (!parser.is_done()) {
      if (ex.too_large || ex.broken || (ex.expect_continue && !ex.continue_sent)) {
        keep_alive = false;
      } else if (auto len = parser.content_length(); len && *len > kBodyLimit) {
        keep_alive = false;
      } else if (!(co_await ex.read_rest(nullptr, kBodyLimit))) {
        keep_alive = false;
      }
    }
    if (ex.broken) keep_alive = false;

    bhttp::response<bhttp::string_body> res;
    res.version(version);
    fill_response(res, response, head);
    res.keep_alive(keep_alive);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, tuple_awaitable);
    (void)wn;
    if (wec) co_return;
    if (!keep_alive) {
      if (!parser.is_done()) co_await linger(stream);
      co_return;
    }
  }
}

template asio::awaitable<void> serve_h1<tcp::socket>(tcp::socket&, std::string, const net::SocketAddress&,
                                                     const Handler&);
template asio::awaitable<void> serve_h1<asio::ssl::stream<tcp::socket>>(asio::ssl::stream<tcp::socket>&,
                                                                        std::string, const net::SocketAddress&,
                                                                        const Handler&);

}  // namespace qm::http::detail
