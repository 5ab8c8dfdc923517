#pragma once
// The two codecs, generic over the byte stream (plain TCP socket or TLS stream). Internal to qm_http.
// Each runs on the connection's own executor; everything it touches is confined to that executor.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/detail/deadline.hpp"
#include "platform/http/message.hpp"
#include "platform/http/server.hpp"

namespace qm::http::detail {

// The 24-byte HTTP/2 client connection preface.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Logs at ERROR (target http::server) that a response head with `status` could not be encoded for
// `why`, and what went in its place: the stand-in 500, or (`reset`) RST_STREAM(INTERNAL_ERROR).
void report_unencodable_head(int status, std::string_view why, bool reset);

// Serves HTTP/1.1 requests until the peer closes, a protocol error, a response that ends the
// connection, or a read time limit of `options` (the first request head must be complete by
// `first_head_by`). `initial` holds bytes already read from the stream (replayed first), which it
// takes, wipes and empties.
template <class Stream>
boost::asio::awaitable<void> serve_h1(Stream& stream, std::string& initial, const net::SocketAddress& peer,
                                      const Handler& handler, const ServerOptions& options,
                                      Clock::time_point first_head_by);

// Serves one HTTP/2 connection within `options` (its idle timeout and HTTP/2 limits); `initial`
// holds bytes already read (the client preface, for example), which it takes, wipes and empties
// before it first waits. Returns when the session ends;
// handler tasks still running finish on their own, holding `handler` and `options` until then.
template <class Stream>
boost::asio::awaitable<void> serve_h2(Stream& stream, std::string& initial, const net::SocketAddress& peer,
                                      std::shared_ptr<const Handler> handler,
                                      std::shared_ptr<const ServerOptions> options);

}  // namespace qm::http::detail
