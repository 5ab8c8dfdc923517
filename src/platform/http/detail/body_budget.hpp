#pragma once
// The request-body bytes that all connections of the process hold together (ServerOptions::
// body_budget). A request takes its share when its head arrives and keeps it until it ends.
// Internal to qm_http; safe from any thread.
#include <cstddef>
#include <optional>
#include <utility>

namespace qm::http::detail {

class BodyReservation {
 public:
  // `bytes` of the budget, unless the bytes already held and these would pass `budget`.
  static std::optional<BodyReservation> take(std::size_t bytes, std::size_t budget);
  // The bytes the process holds now, for tests.
  static std::size_t held();

  BodyReservation() = default;  // holds nothing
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
  explicit BodyReservation(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes_ = 0;
};

}  // namespace qm::http::detail
