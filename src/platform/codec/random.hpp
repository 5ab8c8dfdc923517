#pragma once
// The operating system's secure random source (OpenSSL's RAND_bytes, seeded from the OS), and the
// random-token form used for API tokens, AppRole secret ids and GUI session tokens.
// Thread-safe: every function may be called from any thread at the same time.
//
// A failing random source is not recoverable and has no weaker fallback. try_random_bytes reports it;
// the other functions end the process (message on standard error, then std::abort) rather than hand
// out predictable bytes, so nothing built on them is ever stored.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qm::codec {

struct RandomError {
  unsigned long code = 0;  // OpenSSL's error code, 0 when none was queued
};

// Fills `out` with secure random bytes, or reports the failure (`out` then holds no usable data).
std::expected<void, RandomError> try_random_bytes(std::span<std::uint8_t> out);

// Fills `out` with secure random bytes; aborts the process when the source fails.
void random_bytes(std::span<std::uint8_t> out);

// 32 random bytes as unpadded URL-safe Base64: 43 characters from [A-Za-z0-9_-].
// API tokens are "qm." followed by this text; AppRole secret ids and session tokens are this text.
// Aborts the process when the source fails.
std::string random_token();

}  // namespace qm::codec
