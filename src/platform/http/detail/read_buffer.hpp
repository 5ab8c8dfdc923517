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

// What a plain socket has now, read at once without waiting, as read_ready would read it
// (asio::error::would_block: nothing yet): for a connection's first read, whose bytes have mostly
// come by the time it is served. A TLS stream has nothing before it is read through its session.
std::tuple<boost::system::error_code, std::string_view> read_now(boost::asio::ip::tcp::socket& socket,
                                                                 std::size_t most = kReadBufferSize);
std::tuple<boost::system::error_code, std::string_view> read_now(TlsStream& stream,
                                                                 std::size_t most = kReadBufferSize);

// What receive_ready takes at most in its first receive, into its own frame: more than most request
// heads, little enough that a connection waiting for its next request holds no more than this.
inline constexpr std::size_t kFirstReceiveBytes = 512;

// As read_ready, for a connection that mostly waits for small requests: the wait is itself a
// receive of up to kFirstReceiveBytes, which the reactor completes with the bytes (one system
// call, where a wait and then a read take two); only a receive that fills it is followed by a
// read of the rest into the thread's buffer. The bytes are in the thread's read buffer, as
// read_ready gives them.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> receive_ready(
    boost::asio::ip::tcp::socket& socket, std::size_t most = kReadBufferSize);
inline boost::asio::awaitable<std::tuple<boost::system::error_code, std::string_view>> receive_ready(
    TlsStream& stream, std::size_t most = kReadBufferSize) {
  return read_ready(stream, most);
}

// What a connection about to wait with nothing in flight gives back, should it stay idle: a TLS
// session's record buffers, after kTlsIdleRelease; a plain socket has none.
inline void release_idle(boost::asio::ip::tcp::socket&) {}
inline void release_idle(TlsStream& stream) { stream.release_when_idle(); }

// Zeroes bytes that read_ready gave once they have been handed on, so that no request's bytes stay
// in the thread's read buffer past their exchange (a later, shorter read overwrites only its front).
inline void wipe_read(std::string_view bytes) noexcept { wipe_bytes(const_cast<char*>(bytes.data()), bytes.size()); }

// Has this thread's stack scrubbed (qm::scrub_stack) by a task posted to `executor`, a worker
// context run by this thread alone, unless one is already waiting there. The task runs after the
// handlers already queued and before the thread next waits for the network, so an exchange that
// ends leaves nothing on the stack for long, and a thread busy with many exchanges pays one scrub
// for all of those that ended since the last.
void scrub_stack_soon(const boost::asio::any_io_executor& executor);

// Waits until `socket` has a byte to read or an end to report, taking none: the error of the wait
// (the socket closed or cancelled), or none. The end itself is for the read after it to report.
boost::asio::awaitable<boost::system::error_code> wait_for_bytes(boost::asio::ip::tcp::socket& socket);

}  // namespace qm::http::detail
