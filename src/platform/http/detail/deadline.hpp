#pragma once
// A deadline for the reads of one connection. When it passes while armed, the connection's socket
// is closed, so the read waiting on it ends with an error and the connection ends. Internal to
// qm_http; confined to the connection's executor. The socket must outlive the deadline.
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

  // Sets the deadline to `at`, replacing an earlier one.
  void arm(Clock::time_point at) {
    std::uint64_t mine = ++*generation_;
    timer_.expires_at(at);
    // A wait replaced or disarmed after it fired but before its handler ran sees a newer
    // generation and leaves the socket alone.
    timer_.async_wait(
        [generation = generation_, mine, &socket = socket_](const boost::system::error_code& ec) {
          if (ec || *generation != mine) return;
          boost::system::error_code ignored;
          socket.close(ignored);
        });
  }

  void disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace qm::http::detail
