#pragma once
// Reads that hold no memory while a connection waits. A connection first waits for its socket to
// have bytes, then reads what is there into its thread's read buffer, and hands the bytes on (to
// a parser, or to a small buffer of its own sized to what must persist) before it next suspends.
// Connections live on one worker thread each, so the buffer is never in two connections' hands
// at once. Internal to qm_http.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "platform/core/wipe.hpp"
#include "platform/http/detail/tls_stream.hpp"

namespace qm::http::detail {

// The size of each thread's read buffer: the most one read takes.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;

// Waits until `stream` has bytes or an end to report, then reads what it has, at most
// min(`most`, kReadBufferSize) bytes (`most` > 0), into the calling thread's read buffer. The
// bytes are valid until the caller next suspends or reads again. The error is the stream's:
// asio::error::eof at the end, or whatever ended the wait (the socket closed or cancelled).
boost::asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> read_ready(
    boost::asio::ip::tcp::socket& socket, std::size_t most = kReadBufferSize);
boost::asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> read_ready(
    TlsStream& stream, std::size_t most = kReadBufferSize);

// Zeroes bytes that read_ready gave once they have been handed on, so that no request's bytes stay
// in the thread's read buffer past their exchange (a later, shorter read overwrites only its front).
inline void wipe_read(std::string_view bytes) noexcept { wipe_bytes(const_cast<char*>(bytes.data()), bytes.size()); }

// Waits until `socket` has a byte to read or an end to report (asio::error::eof), taking none:
// the error of the wait, or none.
boost::asio::awaitable<boost::system::error_code> wait_for_bytes(boost::asio::ip::tcp::socket& socket);

}  // namespace qm::http::detail
