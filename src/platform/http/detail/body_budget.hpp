#pragma once
// The request-body bytes that all connections of the process hold together (ServerOptions::
// body_budget). A body's share grows with the bytes it holds and goes back when they are dropped;
// what a request only announces takes nothing, so that announcing bodies never sent cannot hold the
// budget. Internal to qm_http; safe from any thread.
#include <cstddef>
#include <utility>

namespace qm::http::detail {

class BodyReservation {
 public:
  // The bytes all bodies of the process hold now.
  static std::size_t held();
  // Whether no more body bytes fit in `budget`: a new body is then refused.
  static bool exhausted(std::size_t budget) { return held() >= budget; }

  // Adds `bytes` to this share, unless the bytes already held and these would pass `budget`.
  bool grow(std::size_t bytes, std::size_t budget);

  BodyReservation() = default;  // holds nothing yet
  BodyReservation(BodyReservation&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  BodyReservation& operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyReservation() { release(); }

  void release();

 private:
  std::size_t bytes_ = 0;
};

}  // namespace qm::http::detail
