#pragma once
// The request-body bytes that all connections of the process hold together (ServerOptions::
// body_budget). A body's share grows with the bytes it holds and goes back when they are dropped;
// what a request only announces takes nothing, so that announcing bodies never sent cannot hold the
// budget. Internal to qm_http; safe from any thread.
#include <atomic>
#include <cstddef>
#include <utility>

namespace qm::http::detail {

// Request-body bytes held by all connections.
inline std::atomic<std::size_t> g_body_bytes{0};

class BodyReservation {
 public:
  // The bytes all bodies of the process hold now.
  static std::size_t held() { return g_body_bytes.load(std::memory_order_relaxed); }
  // Whether no more body bytes fit in `budget`: a new body is then refused.
  static bool exhausted(std::size_t budget) { return held() >= budget; }

  // Adds `bytes` to this share, unless the bytes already held and these would pass `budget`.
  bool grow(std::size_t bytes, std::size_t budget) {
    std::size_t now = g_body_bytes.load(std::memory_order_relaxed);
    do {
      if (bytes > budget || now > budget - bytes) return false;
    } while (!g_body_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    bytes_ += bytes;
    return true;
  }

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

  void release() {
    if (bytes_ != 0) g_body_bytes.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
  }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace qm::http::detail
