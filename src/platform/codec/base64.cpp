/*
 * Converts bytes to and from Base64 text in two alphabets through one shared encoder and one
 * shared decoder. The public functions choose the alphabet and deal with padding: base64_decode
 * checks and strips "=" before it calls decode_unpadded, which base64url_decode calls directly.
 * The reverse tables are built at compile time, so nothing has to be initialised before use.
 * Decoding validates the whole text before it produces the first byte.
 */
#include "platform/codec/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace qm::codec {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using Table = std::array<std::uint8_t, 256>;

// Inverts an alphabet: 'A' maps to 0 and, in the standard one, '/' maps to 63. Other bytes keep
// kInvalid, which cannot collide with a real value because those stop at 63.
constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22,
    // 5, 46 and so "TWFu".
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One leftover byte needs two characters, and the low 4 bits of the second stay zero: 0xFF
    // gives 63 and 48, "/w==" in the standard alphabet.
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `data` (no padding characters in it) whose length is not 1 modulo 4. Checks every
// character and the leftover bits of the last one.
std::expected<std::vector<std::uint8_t>, DecodeError> decode_unpadded(std::string_view data, const Table& table) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or above would otherwise become a
    // negative index.
    if (table[static_cast<unsigned char>(data[i])] == kInvalid) {
      return std::unexpected(DecodeError{DecodeError::Kind::BadCharacter, i});
    }
  }
  const std::size_t rest = data.size() % 4;
  // Only URL-safe text can get here with a tail of one; 5 characters would leave 6 bits, too few
  // for a byte. The standard path arrives with tails of 0, 2 or 3.
  if (rest == 1) return std::unexpected(DecodeError{DecodeError::Kind::BadLength, data.size()});
  // A 2-character tail carries 12 bits for 1 byte (4 spare), a 3-character tail 18 bits for 2 (2 spare).
  if (rest != 0) {
    const std::uint8_t last = table[static_cast<unsigned char>(data.back())];
    // "QQ" ends in 16 (binary 010000), whose low 4 bits are zero, and decodes to 0x41. "QR" ends
    // in 17 and is refused, since it would otherwise decode to the same byte.
    const std::uint8_t spare_mask = rest == 2 ? 0x0F : 0x03;
    if ((last & spare_mask) != 0) {
      return std::unexpected(DecodeError{DecodeError::Kind::NonZeroTrailingBits, data.size() - 1});
    }
  }
  std::vector<std::uint8_t> out;
  // A tail of rest characters yields rest - 1 bytes: 7 characters reserve 1 * 3 + 2 = 5. The size
  // is exact, so the push_back calls below never reallocate.
  out.reserve(data.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  auto val = [&](std::size_t i) { return std::uint32_t{table[static_cast<unsigned char>(data[i])]}; };
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    std::uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rest == 2) {
    std::uint32_t v = (val(i) << 18) | (val(i + 1) << 12);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
  } else if (rest == 3) {
    std::uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace

std::string describe(const DecodeError& error) {
  switch (error.kind) {
    case DecodeError::Kind::BadLength:
      return fmt::format("bad length {}", error.offset);
    case DecodeError::Kind::BadCharacter:
      return fmt::format("bad character at offset {}", error.offset);
    case DecodeError::Kind::BadPadding:
      return fmt::format("bad padding at offset {}", error.offset);
    case DecodeError::Kind::NonZeroTrailingBits:
      return fmt::format("non-zero trailing bits at offset {}", error.offset);
  }
  return "bad base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{DecodeError::Kind::BadLength, text.size()});
  // Padding: at most two "=", only at the very end. Anything after the first "=" must be "=".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    // A third "=" stays in data, where the search below refuses it: "A===" leaves "A=" and reports
    // offset 1.
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  const std::string_view data = text.substr(0, text.size() - pad);
  const auto eq = data.find('=');
  if (eq != std::string_view::npos) return std::unexpected(DecodeError{DecodeError::Kind::BadPadding, eq});
  // With the padding stripped, the data length modulo 4 must be exactly 4 - pad (or 0 without padding):
  // "A===" style or padding at a quantum start leaves a tail of 1 character.
  if (pad != 0 && data.size() % 4 != 4 - pad) {
    return std::unexpected(DecodeError{DecodeError::Kind::BadPadding, data.size()});
  }
  return decode_unpadded(data, kStandardTable);
}

// There is no padding step: "=" is not in the URL-safe table, so it is reported as BadCharacter,
// not BadPadding.
std::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlSafeTable);
}

}  // namespace qm::codec
