#pragma once
// A server-side TLS session driven on the connection's socket itself: OpenSSL reads and writes the
// non-blocking descriptor, and the stream waits on the socket for what OpenSSL needs. There
// is no BIO pair and no transfer buffer, and the session's record buffers go back once the
// connection has stayed idle for kTlsIdleRelease (release_when_idle), so an idle connection holds
// the SSL object alone.
// Internal to qm_http; confined to the connection's executor.
//
// OpenSSL holds the descriptor's number: once the socket is closed (a deadline may close it at any
// suspension), no SSL call is made again, since the number may already name another connection.
#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qm::http::detail {

// How long a TLS connection has nothing in flight before its session's record buffers (16 KiB and
// more each way) are given back: longer than a busy client takes between its requests, so that
// a connection in use keeps them, and short beside the time an idle connection stays open.
inline constexpr std::chrono::milliseconds kTlsIdleRelease{100};

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  // Takes the connected `socket` into a server session of `ctx`. Throws std::bad_alloc when
  // OpenSSL cannot make the session, or boost::system::system_error when the socket cannot be
  // made non-blocking.
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  boost::asio::ip::tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The server handshake; an error when it fails or the socket is closed meanwhile.
  boost::asio::awaitable<boost::system::error_code> handshake();
  // Sends close_notify and waits for the peer's, as long as the socket stays open: bound it by
  // closing the socket. An error (stream_truncated among them) only tells how it ended.
  boost::asio::awaitable<boost::system::error_code> shutdown();

  // Suspends until read_now may make progress: decrypted bytes are held, or the socket is ready
  // for what the session last needed.
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  // Gives the session's record buffers back while no record is half read or half written: for a
  // connection that has nothing in flight, which then holds the SSL object alone. A busy connection
  // keeps them from record to record.
  void release_buffers() {
    if (socket_.is_open()) SSL_free_buffers(ssl_);
  }

  // Gives the record buffers back (release_buffers) once the connection has had nothing in flight
  // for kTlsIdleRelease: called each time it goes idle; a read or write since then keeps them.
  // One timer, made on the first call, waits for every idle period in turn.
  void release_when_idle();
  // The plaintext at hand, without blocking: up to into.size() bytes, or would_block when there is
  // none yet. The end of the session is asio::error::eof (close_notify) or
  // ssl::error::stream_truncated (the transport ended without it).
  std::size_t read_now(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  // Writes what the socket takes at once, in whole records, without waiting: the bytes of `from`
  // taken, and would_block once the socket takes no more. The rest is then to be written from
  // where this stopped (async_write_some), as after a write that waited.
  std::size_t write_now(boost::asio::const_buffer from, boost::system::error_code& ec);

  // The asynchronous read and write of one buffer (the first non-empty one of the sequence), for
  // Asio's and Beast's composed operations. Completion never runs inside the initiating call.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp<false, boost::asio::mutable_buffer>{*this, first_of<boost::asio::mutable_buffer>(buffers)}, token,
        socket_);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp<true, boost::asio::const_buffer>{*this, first_of<boost::asio::const_buffer>(buffers)}, token,
        socket_);
  }

 private:
  enum class Want { Nothing, Read, Write };  // what a call that could not finish waits for

  // One SSL_read_ex / SSL_write_ex: the bytes moved in `n`, or an error in `ec`, or what to wait for.
  Want read_once(boost::asio::mutable_buffer into, std::size_t& n, boost::system::error_code& ec);
  Want write_once(boost::asio::const_buffer from, std::size_t& n, boost::system::error_code& ec);
  // Runs `call` until it wants nothing more (done, or failed with its error in the code it is
  // given), waiting on the socket for what it returns each time, or until a wait fails.
  template <class Call>
  boost::asio::awaitable<boost::system::error_code> drive(Call call);
  // What an SSL call that returns 1 once done, and returned `rc`, waits for (its error in `ec`).
  Want step(int rc, boost::system::error_code& ec);
  // What the SSL call that returned `rc` (with errno `sys` after it) needs, or its error.
  Want settle(int rc, int sys, boost::system::error_code& ec);
  void wait(Want want, auto&& handler) {
    socket_.async_wait(want == Want::Read ? boost::asio::socket_base::wait_read
                                          : boost::asio::socket_base::wait_write,
                       std::forward<decltype(handler)>(handler));
  }

  template <class Buffer, class Sequence>
  static Buffer first_of(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  template <bool kWrite, class Buffer>
  struct IoOp {
    IoOp(TlsStream& s, Buffer b) : stream(s), buffer(b) {}
    TlsStream& stream;
    Buffer buffer;
    bool waited = false;  // a wait ran: completing now is not inside the initiating call
    bool settled = false;
    boost::system::error_code result;
    std::size_t moved = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!settled) {
        if (!ec && !stream.socket_.is_open()) ec = boost::asio::error::bad_descriptor;
        if (!ec && buffer.size() != 0) {
          Want want;
          if constexpr (kWrite)
            want = stream.write_once(buffer, moved, ec);
          else
            want = stream.read_once(buffer, moved, ec);
          if (want != Want::Nothing) {
            waited = true;
            stream.wait(want, std::move(self));
            return;
          }
        }
        result = ec;
        settled = true;
        if (!waited) {
          boost::asio::post(stream.socket_.get_executor(), std::move(self));
          return;
        }
      }
      self.complete(result, moved);
    }
  };

  // Waits for the end of the idle period that began at idle_since_.
  void wait_idle();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Want read_want_ = Want::Nothing;      // what the last read_now stopped for
  boost::system::error_code deferred_;  // met by read_now after bytes it returned; given next
  // release_when_idle's state: idle_ until the next SSL call; the timer's handler checks `alive_`,
  // since it may run after the stream is gone.
  bool idle_ = false;
  bool idle_waiting_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  std::optional<boost::asio::steady_timer> idle_timer_;
  std::shared_ptr<bool> alive_;
};

}  // namespace qm::http::detail
