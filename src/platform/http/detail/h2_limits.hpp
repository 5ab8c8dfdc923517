#pragma once
// The bounds one HTTP/2 connection works within. Internal to qm_http; the defaults are the
// production values, and tests may shorten them (set_h2_limits) before they open connections.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm::http::detail {

struct H2Limits {
  // Decoded header list of one request (RFC 9113: name + value + 32 per field), as advertised in
  // SETTINGS_MAX_HEADER_LIST_SIZE. A request past it is answered 431 without running a handler.
  std::size_t max_header_list = 65536;
  // Streams whose handler has not finished, reset streams included; a HEADERS frame beyond it is
  // refused with REFUSED_STREAM. Also advertised as SETTINGS_MAX_CONCURRENT_STREAMS.
  std::uint32_t max_streams = 128;
  // Handlers running at once; further admitted streams wait their turn and are dropped without
  // running when the peer resets them first.
  std::size_t max_running = 8;
  // Response body bytes held for the peer (submitted, not yet sent). Past it, new streams are
  // refused with REFUSED_STREAM and waiting handlers do not start.
  std::size_t pending_budget = 4 << 20;
  // A connection holding unsent data that the peer lets make no progress this long is closed.
  std::chrono::milliseconds send_timeout{30'000};
  // A connection with no open stream this long is sent GOAWAY and closed.
  std::chrono::milliseconds idle_timeout{120'000};
};

// The limits new connections take (each connection copies them when it starts).
H2Limits h2_limits();
void set_h2_limits(const H2Limits& limits);

}  // namespace qm::http::detail
