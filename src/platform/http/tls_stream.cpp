#include "platform/http/detail/tls_stream.hpp"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <new>

#include "platform/http/detail/read_buffer.hpp"

namespace qm::http::detail {
namespace {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  // OpenSSL's calls on the descriptor must never block (a socket accepted non-blocking already is).
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  // A write may end after whole records, and be retried from a buffer that has moved. The record
  // buffers stay from record to record while the connection is busy (release_buffers).
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read as many at once as the socket holds, not header and body apart.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (alive_) *alive_ = false;
  SSL_free(ssl_);  // the socket BIO does not close the descriptor; the socket does
}

TlsStream::Want TlsStream::settle(int rc, int sys, boost::system::error_code& ec) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error(); e != 0)
        ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      else if (sys != 0)
        ec = boost::system::error_code(sys, asio::error::get_system_category());
      else
        ec = asio::ssl::error::stream_truncated;
      break;
    default: {
      unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      break;
    }
  }
  // The thread's error queue is shared by every connection on it: nothing is left behind.
  ERR_clear_error();
  return Want::Nothing;
}

TlsStream::Want TlsStream::read_once(asio::mutable_buffer into, std::size_t& n,
                                     boost::system::error_code& ec) {
  idle_ = false;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  if (rc == 1) return Want::Nothing;
  n = 0;
  return settle(rc, errno, ec);
}

TlsStream::Want TlsStream::write_once(asio::const_buffer from, std::size_t& n, boost::system::error_code& ec) {
  idle_ = false;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_write_ex(ssl_, from.data(), from.size(), &n);
  if (rc == 1) return Want::Nothing;
  n = 0;
  return settle(rc, errno, ec);
}

TlsStream::Want TlsStream::step(int rc, boost::system::error_code& ec) {
  if (rc == 1) return Want::Nothing;
  return settle(rc, errno, ec);
}

template <class Call>
asio::awaitable<boost::system::error_code> TlsStream::drive(Call call) {
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    idle_ = false;
    ERR_clear_error();
    errno = 0;
    boost::system::error_code ec;
    Want want = call(ec);
    if (want == Want::Nothing) co_return ec;
    auto [wec] = co_await socket_.async_wait(
        want == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write, tuple_awaitable);
    if (wec) co_return wec;
  }
}

asio::awaitable<boost::system::error_code> TlsStream::handshake() {
  return drive([this](boost::system::error_code& ec) { return step(SSL_do_handshake(ssl_), ec); });
}

asio::awaitable<boost::system::error_code> TlsStream::shutdown() {
  return drive([this](boost::system::error_code& ec) {
    // A call that returns 0 has just sent close_notify, and the peer's has not come: its bytes
    // are waited for before the next call reads them, since a read at once would find nothing
    // (the peer answers the close_notify only once it has it). Later calls read the peer's.
    int rc = SSL_shutdown(ssl_);
    return rc == 0 ? Want::Read : step(rc, ec);
  });
}

asio::awaitable<boost::system::error_code> TlsStream::wait_readable() {
  // Bytes already inside the session are read without waiting, unless the last read found only
  // part of a record there.
  if (deferred_ || (read_want_ == Want::Nothing && SSL_has_pending(ssl_) == 1))
    co_return boost::system::error_code();
  if (read_want_ == Want::Write) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, tuple_awaitable);
    co_return ec;
  }
  // The end of the transport is for the session to report, as a truncation or after close_notify.
  co_return co_await wait_for_bytes(socket_);
}

std::size_t TlsStream::read_now(asio::mutable_buffer into, boost::system::error_code& ec) {
  ec = {};
  if (deferred_) {
    ec = std::exchange(deferred_, {});
    return 0;
  }
  // Record after record, until the buffer is full or the session holds no more.
  std::size_t got = 0;
  read_want_ = Want::Nothing;
  while (got < into.size()) {
    if (!socket_.is_open()) {
      ec = asio::error::bad_descriptor;
      break;
    }
    std::size_t n = 0;
    read_want_ = read_once(into + got, n, ec);
    if (read_want_ != Want::Nothing) {
      if (got == 0) ec = asio::error::would_block;
      break;
    }
    if (ec) break;
    got += n;
    // Read-ahead took what the socket held: with nothing left in the session, asking again would
    // only cost a read that finds the socket empty. The next wait tells when there is more.
    if (SSL_has_pending(ssl_) != 1) break;
  }
  if (got > 0 && ec) deferred_ = std::exchange(ec, {});
  return got;
}

std::size_t TlsStream::write_now(asio::const_buffer from, boost::system::error_code& ec) {
  ec = {};
  std::size_t put = 0;
  while (put < from.size()) {
    if (!socket_.is_open()) {
      ec = asio::error::bad_descriptor;
      break;
    }
    std::size_t n = 0;
    if (write_once(from + put, n, ec) != Want::Nothing) {
      ec = asio::error::would_block;
      break;
    }
    if (ec) break;
    put += n;
  }
  return put;
}

void TlsStream::release_when_idle() {
  // Bytes still in the session (the next request, or part of a record) keep its read buffer,
  // which SSL_free_buffers would refuse to give back: the connection is not idle yet.
  if (SSL_has_pending(ssl_) == 1) return;
  idle_ = true;
  idle_since_ = std::chrono::steady_clock::now();
  if (!idle_timer_) {
    idle_timer_.emplace(socket_.get_executor());
    alive_ = std::make_shared<bool>(true);
  }
  if (!idle_waiting_) wait_idle();
}

void TlsStream::wait_idle() {
  idle_waiting_ = true;
  idle_timer_->expires_at(idle_since_ + kTlsIdleRelease);
  idle_timer_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive) return;
    idle_waiting_ = false;
    if (ec || !idle_) return;
    // Idle again since this wait began: the period counts from its own start.
    if (std::chrono::steady_clock::now() < idle_since_ + kTlsIdleRelease) return wait_idle();
    release_buffers();
  });
}

}  // namespace qm::http::detail
