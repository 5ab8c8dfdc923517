#pragma once
// Base64 in the standard alphabet with padding (RFC 4648 section 4) and in the URL-safe alphabet
// without padding (RFC 4648 section 5). Both decoders are strict: they accept only the canonical
// encoding of some byte string, so every accepted text has exactly one decoding and re-encodes to itself.
// Pure functions without state; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::codec {

// Why a text was refused by a strict decoder. `offset` is the byte index of the first offending
// character, or the text's length for a length fault.
struct DecodeError {
  enum class Kind {
    BadLength,       // standard: length not a multiple of 4; URL-safe: length % 4 == 1
    BadCharacter,    // a byte outside the alphabet (blanks, line breaks, the other alphabet, non-ASCII)
    BadPadding,      // "=" where it does not belong, or missing where it is due (standard only)
    NonZeroTrailingBits,  // the last character sets bits beyond the encoded bytes
  };
  Kind kind;
  std::size_t offset;
};

// "bad length", "bad character at offset 3", ... (for logs and tests; never shown to clients).
std::string describe(const DecodeError& error);

// Standard alphabet with "=" padding; 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict standard Base64 with canonical padding: length a multiple of 4, "=" only as the last one or
// two characters of the final quantum, no white space anywhere (callers trim first if they want),
// no "-" or "_", and zero bits beyond the encoded bytes. The empty text decodes to no bytes.
// The result vector is sized once, so a decoded secret leaves no stray copies behind.
std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding; ceil(4 * n / 3) characters.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict URL-safe Base64 without padding: "=" refused, "+" and "/" refused, a length of 4k+1
// refused, zero bits beyond the encoded bytes.
std::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode(std::string_view text);

}  // namespace qm::codec
