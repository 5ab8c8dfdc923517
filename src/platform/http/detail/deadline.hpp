#pragma once
// A deadline for the reads (or writes) of one connection. When it passes while armed, the
// connection's socket is closed, so the operation waiting on it ends with an error and the
// connection ends; or, armed with Expiry::Cancel, the socket's operations are cancelled and
// fired() tells so, leaving the connection open for an answer. Internal to qm_http; confined to
// the connection's executor. The socket must outlive the deadline.
//
// Moving the deadline is cheap: one timer wait stays outstanding, and a deadline later than its
// expiry is only stored; when the wait ends before the stored deadline, it waits again for the
// rest. Only a deadline earlier than the outstanding wait restarts the timer. Disarming leaves the
// wait to end on its own, closing nothing.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qm::http::detail {

using Clock = std::chrono::steady_clock;

class ReadDeadline {
 public:
  ReadDeadline(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::socket& socket)
      : timer_(ex), socket_(socket) {}
  ~ReadDeadline() { ++*generation_; }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  enum class Expiry { Close, Cancel };

  // Sets the deadline to `at`, replacing an earlier one.
  void arm(Clock::time_point at, Expiry expiry = Expiry::Close) {
    armed_ = true;
    fired_ = false;
    expiry_action_ = expiry;
    deadline_ = at;
    if (!waiting_ || at < expiry_) wait_until(at);
  }

  void disarm() { armed_ = false; }

  // Whether the deadline passed since it was last armed.
  bool fired() const { return fired_; }

 private:
  void wait_until(Clock::time_point at) {
    waiting_ = true;
    expiry_ = at;
    timer_.expires_at(at);  // ends the wait outstanding, if any
    std::uint64_t mine = ++*generation_;
    // A wait replaced after it ended but before its handler ran, or one that outlived the
    // deadline, sees a newer generation and does nothing.
    timer_.async_wait([generation = generation_, mine, this](const boost::system::error_code& ec) {
      if (ec || *generation != mine) return;
      expired();
    });
  }

  void expired() {
    waiting_ = false;
    if (!armed_) return;
    if (Clock::now() < deadline_) {
      wait_until(deadline_);
      return;
    }
    fired_ = true;
    boost::system::error_code ignored;
    if (expiry_action_ == Expiry::Cancel)
      socket_.cancel(ignored);
    else
      socket_.close(ignored);
  }

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
  bool armed_ = false;
  bool fired_ = false;
  Expiry expiry_action_ = Expiry::Close;
  bool waiting_ = false;          // a wait is outstanding, ending at expiry_
  Clock::time_point deadline_{};  // while armed
  Clock::time_point expiry_{};
};

}  // namespace qm::http::detail
