/*
 * Fills buffers with random bytes from OpenSSL and builds text tokens from them. random_token uses
 * random_bytes, which wraps try_random_bytes and turns its reported failure into an abort.
 */
#include "platform/codec/random.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "platform/codec/base64.hpp"
#include "platform/core/secure.hpp"

namespace qm::codec {

std::expected<void, RandomError> try_random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in chunks.
  std::size_t done = 0;
  // An empty span skips the loop and counts as success.
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      // Clears the whole buffer, including chunks already filled, so a partial result cannot pass
      // for random output.
      secure_zero(out.data(), out.size());
      return std::unexpected(RandomError{ERR_get_error()});
    }
    done += chunk;
  }
  return {};
}

void random_bytes(std::span<std::uint8_t> out) {
  if (auto r = try_random_bytes(out); !r) {
    std::fprintf(stderr, "fatal: the secure random source failed (OpenSSL error %lu)\n", r.error().code);
    std::abort();
  }
}

std::string random_token() {
  std::array<std::uint8_t, 32> raw{};
  random_bytes(raw);
  std::string token = base64url_encode(raw);
  secure_zero(raw.data(), raw.size());
  return token;
}

}  // namespace qm::codec
