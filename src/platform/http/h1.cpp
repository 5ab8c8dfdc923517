// HTTP/1.1 through Beast's parser: keep-alive, pipelining, chunked bodies, Expect: 100-continue,
// HEAD, bodies read lazily with the request-body limit and the body budget, and the read and send
// time limits of the listener.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/core/wipe.hpp"
#include "platform/http/detail/body_budget.hpp"
#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/h1_head.hpp"
#include "platform/http/detail/read_buffer.hpp"
#include "platform/http/detail/read_wipe.hpp"
#include "platform/http/detail/text.hpp"

namespace qm::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The header section, and the header and trailer sections of one request together.
constexpr std::size_t kHeaderLimit = kRequestHeadLimit;
// What the connection's read buffer may hold: a whole header section, and the whole trailer
// section, which the parser only takes in once it is complete.
constexpr std::size_t kBufferLimit = kHeaderLimit;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kExpectedHeaders = 8;  // room reserved for a request's header fields
// After a response that ends the connection while the peer may still be uploading, its data is read
// and dropped for a while before closing, so that the close does not reset the connection and
// destroy the response in flight.
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// A response body up to this size is copied behind its head and sent as one buffer (one TLS
// record); a larger one is sent from where it is, behind the head.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
constexpr std::size_t kKeptOutput = 1024;  // response buffer capacity kept between requests

std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Beast's request grammar and framing, with the header fields kept in arrival order and the body
// delivered straight to the reader. Trailer fields are counted against kHeaderLimit together with
// the header section, then dropped. Nothing here throws on hostile sizes.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    body_limit(std::numeric_limits<std::uint64_t>::max());
    headers.reserve(kExpectedHeaders);
  }

  bhttp::verb verb = bhttp::verb::unknown;
  std::string method;
  std::string target;
  int version = 11;
  std::vector<Header> headers;    // names lower case, values without surrounding blanks
  std::size_t header_bytes = 0;   // size of the header section, once read
  bool fields_too_large = false;  // the trailer section passed the limit

  // The body goes to `sink` when set, else it is dropped. Past kBodyLimit bytes in all, the read
  // fails and `body_too_large` is set; bytes kept in `sink` are charged to `share`, and when the
  // process's body budget cannot take them, the read fails and `over_budget` is set.
  std::string* sink = nullptr;
  BodyReservation* share = nullptr;
  std::size_t budget = 0;
  std::size_t body_seen = 0;
  bool body_too_large = false;
  bool over_budget = false;

 private:
  std::size_t trailer_bytes_ = 0;

  void on_request_impl(bhttp::verb v, beast::string_view m, beast::string_view t, int ver,
                       beast::error_code&) override {
    verb = v;
    method.assign(view(m));
    target.assign(view(t));
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (!is_header_done()) {
      auto& h = headers.emplace_back(Header{std::string(view(name)), std::string(trim_ows(view(value)))});
      lower_in_place(h.name);
      return;
    }
    trailer_bytes_ += name.size() + value.size() + 4;  // name, ": ", value, CRLF
    if (header_bytes + trailer_bytes_ > kHeaderLimit) {
      fields_too_large = true;
      ec = bhttp::error::header_limit;
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    if (body.size() > kBodyLimit - body_seen) {
      body_too_large = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (sink != nullptr && share != nullptr && !share->grow(body.size(), budget)) {
      over_budget = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    body_seen += body.size();
    if (sink != nullptr) sink->append(body.data(), body.size());
    return body.size();
  }
};

// Appends the items of a comma-separated field value to `out`, without the blanks around them
// (empty items included).
void append_items(std::string_view list, std::vector<std::string_view>& out) {
  for (;;) {
    auto comma = list.find(',');
    out.push_back(trim_ows(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Whether the field value `list` holds `token`, in any letter case.
bool list_has(std::string_view list, std::string_view token) {
  std::vector<std::string_view> items;
  append_items(list, items);
  return std::any_of(items.begin(), items.end(),
                     [&](std::string_view i) { return beast::iequals(i, token); });
}

// Persistence as the first Connection field asks: HTTP/1.1 unless "close", HTTP/1.0 only with
// "keep-alive".
bool wants_keep_alive(const RequestParser& p) {
  for (const auto& h : p.headers)
    if (h.name == "connection")
      return p.version < 11 ? list_has(h.value, "keep-alive") : !list_has(h.value, "close");
  return p.version >= 11;
}

// RFC 9112 section 6: the only transfer coding a request may carry is one `chunked`, and only from
// HTTP/1.1 on. Anything else cannot be framed reliably (400), or applies codings not implemented
// here before the final `chunked` (501). Either way the connection closes after the answer.
std::optional<bhttp::status> framing_refusal(const RequestParser& p) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& h : p.headers) {
    if (h.name != "transfer-encoding") continue;
    present = true;
    append_items(h.value, codings);
  }
  if (!present) return std::nullopt;
  if (p.version < 11) return bhttp::status::bad_request;
  std::size_t chunked = 0;
  bool empty = false;
  for (auto c : codings) {
    if (beast::iequals(c, "chunked")) ++chunked;
    if (c.empty()) empty = true;
  }
  if (codings.size() == 1 && chunked == 1) return std::nullopt;
  if (empty || chunked != 1 || !beast::iequals(codings.back(), "chunked")) return bhttp::status::bad_request;
  return bhttp::status::not_implemented;
}

// What the connection's read buffer can still take, in one read of at most kChunk bytes.
std::size_t room(const beast::flat_buffer& buffer) {
  return std::min(kChunk, buffer.max_size() - buffer.size());
}

// Appends bytes just read to the connection's read buffer, which grows to what it must hold, and
// zeroes them where they were read (the thread's read buffer, or the sniffed first bytes).
void append(beast::flat_buffer& buffer, std::string_view bytes) {
  if (bytes.empty()) return;
  buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
  wipe_read(bytes);
}

template <class Stream>
struct Exchange {
  Stream& stream;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  ReadDeadline& deadline;
  std::chrono::milliseconds body_idle;  // ServerOptions::body_idle_timeout
  Clock::time_point body_by;            // the end of the head plus ServerOptions::body_timeout
  bool expect_continue = false;
  bool continue_sent = false;
  bool too_large = false;         // the body exceeded the limit; the rest is unread
  bool broken = false;            // the stream failed, or the body was malformed
  bool fields_too_large = false;  // the trailer section exceeded the limit; the rest is unread
  bool timed_out = false;         // a body time limit passed; the rest is unread
  bool over_budget = false;       // the process's body budget could not hold the body; the rest is unread

  // Reads the rest of the body (appending it to `sink` when given), within kBodyLimit in all and
  // within the body time limits. True when the message ended.
  asio::awaitable<bool> read_rest(std::string* sink) {
    if (parser.is_done()) co_return true;
    if (timed_out) co_return false;
    parser.sink = sink;
    parser.eager(true);
    beast::error_code ec;
    for (;;) {
      if (buffer.size() != 0) {
        ReadWipe::consume(buffer, parser.put(buffer.data(), ec));
        if (ec == bhttp::error::need_more) ec = {};
        if (ec || parser.is_done()) break;
      }
      std::size_t size = room(buffer);
      if (size == 0) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      // Each read must bring a byte within the idle limit, and the whole body come by body_by.
      deadline.arm(std::min(Clock::now() + body_idle, body_by), ReadDeadline::Expiry::Cancel);
      auto [rec, bytes] = co_await receive_ready(stream, size);
      deadline.disarm();
      append(buffer, bytes);
      if (deadline.fired()) {
        timed_out = true;
        ec = asio::error::timed_out;
        break;
      }
      if (rec == asio::error::eof) {
        parser.put_eof(ec);  // an unfinished body: partial_message
        if (!ec) ec = bhttp::error::partial_message;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
    }
    parser.sink = nullptr;
    if (parser.over_budget) {
      over_budget = true;
      co_return false;
    }
    if (parser.body_too_large) {
      too_large = true;
      co_return false;
    }
    if (parser.fields_too_large || ec == bhttp::error::buffer_overflow) fields_too_large = true;
    if (ec) {
      broken = true;
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<std::expected<std::string, BodyError>> read_body() {
    if (too_large) co_return std::unexpected(BodyError::TooLarge);
    if (broken || over_budget) co_return std::unexpected(BodyError::Incomplete);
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
    if (co_await read_rest(&body)) co_return body;
    co_return std::unexpected(too_large ? BodyError::TooLarge : BodyError::Incomplete);
  }
};

template <class Stream>
asio::awaitable<void> write_simple(Stream& stream, unsigned version, bhttp::status status) {
  bhttp::response<bhttp::string_body> res(status, version);
  res.set(bhttp::field::content_length, "0");
  res.keep_alive(false);
  co_await bhttp::async_write(stream, res, tuple_awaitable);
}

// Writes `parts` in full, closing the connection when a send window passes without the peer
// taking kSendProgress bytes (or the rest, when less) of it. False when the write failed.
template <class Stream>
asio::awaitable<bool> write_with_progress(Stream& stream, std::array<asio::const_buffer, 2>& parts,
                                          ReadDeadline& deadline, std::chrono::milliseconds window) {
  auto left = [&] { return parts[0].size() + parts[1].size(); };
  std::size_t need = std::min(kSendProgress, left());
  std::size_t taken = 0;  // in this window
  deadline.arm(Clock::now() + window);
  while (left() > 0) {
    // A plain socket takes both buffers at once. A TLS stream is given one at a time, so that no
    // gathered copy of the plaintext is ever made on the way to its records.
    const bool both = std::is_same_v<Stream, tcp::socket> && parts[0].size() != 0 && parts[1].size() != 0;
    const asio::const_buffer one = parts[0].size() != 0 ? parts[0] : parts[1];
    auto [ec, n] = both ? co_await stream.async_write_some(parts, tuple_awaitable)
                        : co_await stream.async_write_some(one, tuple_awaitable);
    if (ec) {
      deadline.disarm();
      co_return false;
    }
    for (auto& part : parts) {
      std::size_t k = std::min(n, part.size());
      part += k;
      n -= k;
      taken += k;
    }
    if (taken >= need && left() > 0) {
      taken = 0;
      need = std::min(kSendProgress, left());
      deadline.arm(Clock::now() + window);
    }
  }
  deadline.disarm();
  co_return true;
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

void append_field(std::string& out, const Header& h) {
  // The limits of Beast's field storage, which wrote these heads before.
  if (h.name.size() + 2 > std::numeric_limits<std::uint16_t>::max()) throw std::length_error("field name too large");
  if (h.value.size() + 2 > std::numeric_limits<std::uint16_t>::max())
    throw std::length_error("field value too large");
  out += h.name;
  out += ": ";
  out += trim_ows(h.value);
  out += "\r\n";
}

// Writes the head of `response` into `out`. A head that cannot be encoded is logged and
// replaced, before any of it is written, by `stand_in` or, when that is null or cannot be encoded
// either, by a bare 500: `response` then holds the answer to send.
void encode_head(std::string& out, Response& response, unsigned version, bool keep_alive,
                 const std::shared_ptr<const Response>& stand_in) {
  try {
    append_response_head(out, response, version, keep_alive);
    return;
  } catch (const std::exception& e) {
    report_unencodable_head(response.status, e.what(), false);
  }
  response.wipe_sensitive_body();  // the answer replaced is gone with it
  if (stand_in) {
    out.clear();
    response = *stand_in;
    try {
      append_response_head(out, response, version, keep_alive);
      return;
    } catch (const std::exception&) {
    }
  }
  out.clear();
  response = Response{};
  response.status = 500;
  append_response_head(out, response, version, keep_alive);
}

}  // namespace

void append_response_head(std::string& out, const Response& r, unsigned version, bool keep_alive) {
  const unsigned code = static_cast<unsigned>(r.status);
  if (code > 999) throw std::invalid_argument("invalid status-code");
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out += view(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
  out += "\r\n";
  // Fields of one name (in any letter case) go out together where the first of them stands, each
  // group in the order given.
  const auto& hs = r.headers;
  auto framing = [](const Header& h) {
    return beast::iequals(h.name, "content-length") || beast::iequals(h.name, "transfer-encoding") ||
           beast::iequals(h.name, "connection");
  };
  for (std::size_t i = 0; i < hs.size(); ++i) {
    if (framing(hs[i])) continue;
    bool seen = false;
    for (std::size_t k = 0; k < i && !seen; ++k) seen = beast::iequals(hs[k].name, hs[i].name);
    if (seen) continue;
    append_field(out, hs[i]);
    for (std::size_t j = i + 1; j < hs.size(); ++j)
      if (beast::iequals(hs[j].name, hs[i].name)) append_field(out, hs[j]);
  }
  if (!is_bodyless_status(r.status)) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, r.body.size()).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  if (version < 11) {
    if (keep_alive) out += "Connection: keep-alive\r\n";
  } else if (!keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
}

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, std::string& initial, const net::SocketAddress& peer,
                               const Handler& handler, const ServerOptions& options,
                               Clock::time_point first_head_by) {
  // Holds only bytes that must wait for more (part of a head, a pipelined request, the unparsed
  // end of a body); it is given back whenever it is empty between requests.
  beast::flat_buffer buffer(kBufferLimit);
  append(buffer, initial);
  std::string().swap(initial);  // wiped by append; not held for the connection's life
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ReadDeadline deadline(executor, beast::get_lowest_layer(stream));
  // A plain socket's responses are first written in place, which needs a socket that does not
  // block (the asynchronous operations are unaffected by the mode).
  bool write_in_place = false;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    boost::system::error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    write_in_place = !ec;
  }
  std::string out;  // the response being written; a small capacity is kept for the next one
  for (bool first = true;; first = false) {
    // Between requests the connection may be idle; once a byte of the next head is there, the
    // whole head must follow in time. The first head has one limit counted from the accept.
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();  // an idle connection holds no read buffer
      release_idle(stream);
      deadline.arm(first ? first_head_by : Clock::now() + options.idle_timeout);
      auto [ec, bytes] = co_await receive_ready(stream);
      if (ec) co_return;  // closed, reset, or idle for too long
      append(buffer, bytes);
    }
    RequestParser parser;
    beast::error_code rec;
    std::size_t rn = 0;
    {
      // Beast's async_read_header, with what the buffer holds parsed in place: the head of a
      // request that came in one piece costs no trip through the scheduler. The head's time
      // limit runs while more of it is awaited.
      bool awaited = false;
      for (;;) {
        if (buffer.size() != 0) {
          std::size_t used = parser.put(buffer.data(), rec);
          rn += used;
          ReadWipe::consume(buffer, used);
          if (rec == bhttp::error::need_more) {
            rec = {};
          } else if (rec || parser.is_header_done()) {
            break;
          }
        }
        if (!awaited) {
          awaited = true;
          deadline.arm(first ? first_head_by : Clock::now() + options.head_timeout);
        }
        std::size_t size = room(buffer);
        if (size == 0) {
          rec = bhttp::error::buffer_overflow;
          break;
        }
        auto [ec, bytes] = co_await receive_ready(stream, size);
        append(buffer, bytes);
        if (ec == asio::error::eof) {
          if (parser.got_some()) {
            parser.put_eof(rec);  // an unfinished head: partial_message
          } else {
            rec = bhttp::error::end_of_stream;
          }
          break;
        }
        if (ec) {
          rec = ec;
          break;
        }
      }
      if (awaited) deadline.disarm();
    }
    if (rec) {
      if (rec == bhttp::error::end_of_stream ||
          rec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
        co_return;  // closed, reset, a transport failure or the time limit: nothing to answer
      bool big = rec == bhttp::error::header_limit;
      co_await write_simple(
          stream, 11, big ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request);
      co_return;
    }
    parser.header_bytes = rn;
    if (auto refusal = framing_refusal(parser)) {
      co_await write_simple(stream, 11, *refusal);
      co_await linger(stream);
      co_return;
    }

    Request req;
    req.method = parser.method;
    split_target(parser.target, req.path, req.query);
    req.peer = peer;
    req.http_version = parser.version == 10 ? 10 : 11;
    bool head = parser.verb == bhttp::verb::head;
    bool keep_alive = wants_keep_alive(parser);
    unsigned version = static_cast<unsigned>(parser.version);

    // A new body is refused while the process's bodies fill its budget; the bytes this one keeps
    // are charged to it until the request ends.
    if (!parser.is_done() && BodyReservation::exhausted(options.body_budget)) {
      co_await write_simple(stream, 11, bhttp::status::service_unavailable);
      co_await linger(stream);
      co_return;
    }
    BodyReservation share;
    parser.share = &share;
    parser.budget = options.body_budget;

    Exchange<Stream> ex{stream, buffer, parser, deadline, options.body_idle_timeout,
                        Clock::now() + options.body_timeout};
    if (parser.version >= 11) {
      const std::string* expect = nullptr;
      for (const auto& h : parser.headers)
        if (h.name == "expect") {
          expect = &h.value;
          break;
        }
      ex.expect_continue = expect != nullptr && beast::iequals(*expect, "100-continue");
    }
    req.headers = std::move(parser.headers);
    req.read_body = [&ex]() { return ex.read_body(); };

    Response response = co_await handler(req);
    // The answer's bytes in `out` (and a sensitive body) are overwritten however this exchange ends.
    struct SentWipe {
      Response& response;
      std::string& out;
      const asio::any_io_executor& executor;
      void operator()() {
        response.wipe_sensitive_body();
        wipe_bytes(out.data(), out.size());
        scrub_stack_soon(executor);
      }
      ~SentWipe() { (*this)(); }
    } wipe_sent{response, out, executor};

    // The body must be consumed (or the connection closed) before another request can be read.
    if (!parser.is_done()) {
      if (ex.too_large || ex.broken || ex.over_budget || (ex.expect_continue && !ex.continue_sent)) {
        keep_alive = false;
      } else if (auto len = parser.content_length(); len && *len > kBodyLimit) {
        keep_alive = false;
      } else if (!(co_await ex.read_rest(nullptr))) {
        keep_alive = false;
      }
    }
    if (ex.fields_too_large) {
      co_await write_simple(stream, 11, bhttp::status::request_header_fields_too_large);
      co_await linger(stream);
      co_return;
    }
    if (ex.timed_out || ex.over_budget) {
      // The request ended with its body unfinished: the handler's answer is not sent.
      co_await write_simple(stream, 11,
                            ex.timed_out ? bhttp::status::request_timeout : bhttp::status::service_unavailable);
      co_await linger(stream);
      co_return;
    }
    if (ex.broken) keep_alive = false;

    out.clear();
    encode_head(out, response, version, keep_alive, options.internal_error);
    bool with_body = !is_bodyless_status(response.status) && !response.omit_body && !head &&
                     !response.body.empty();
    if (with_body && response.body.size() <= kCoalesceLimit) {
      out += response.body;
      with_body = false;
    }
    std::array<asio::const_buffer, 2> parts{asio::buffer(out),
                                            with_body ? asio::buffer(response.body) : asio::const_buffer()};
    boost::system::error_code wec;
    // What the socket takes at once is written in place: most responses need no trip through
    // the reactor. The rest, if any, is written asynchronously.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      std::size_t n = write_in_place ? stream.write_some(parts, wec) : 0;
      for (auto& part : parts) {
        std::size_t k = std::min(n, part.size());
        part += k;
        n -= k;
      }
    } else {
      // One buffer at a time, as write_with_progress gives them; a record the socket would not
      // take is retried there from the same bytes.
      for (auto& part : parts) {
        part += stream.write_now(part, wec);
        if (wec) break;
      }
    }
    if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
    if (wec) co_return;
    if (parts[0].size() + parts[1].size() > 0 &&
        !(co_await write_with_progress(stream, parts, deadline, options.send_timeout)))
      co_return;
    // Before `out` may give its block back, or a shorter answer overwrite only its front.
    wipe_sent();
    if (out.capacity() > kKeptOutput) std::string().swap(out);  // an idle connection holds little
    if (!keep_alive) {
      if (!parser.is_done()) co_await linger(stream);
      co_return;
    }
  }
}

template asio::awaitable<void> serve_h1<tcp::socket>(tcp::socket&, std::string&, const net::SocketAddress&,
                                                     const Handler&, const ServerOptions&, Clock::time_point);
template asio::awaitable<void> serve_h1<TlsStream>(TlsStream&, std::string&, const net::SocketAddress&,
                                                   const Handler&, const ServerOptions&, Clock::time_point);

}  // namespace qm::http::detail
