// Form and query decoding, and path-value percent-decoding.
#include "platform/form/form.hpp"

namespace qm::form {

namespace {

// Returns -1 for a character that is no hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in`; `plus_is_space` also turns "+" into a space. A "%" not followed by two hex
// digits is kept as it is.
std::string percent_decode(std::string_view in, bool plus_is_space) {
  // One pass, and decoded output is not scanned again: "%2541" becomes "%41", and "%2B" stays a
  // plus sign even when "+" means a space.
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Length of the maximal prefix of a UTF-8 sequence at text[pos] that could still be valid, and
// whether the sequence is complete and valid (`complete`).
std::size_t utf8_prefix(std::string_view text, std::size_t pos, bool& complete) {
  complete = false;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t n;
  // Bounds for the second byte only; the narrowed ones shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < n; ++k) {
    if (pos + k >= text.size()) return k;
    const auto b = static_cast<unsigned char>(text[pos + k]);
    // The byte that breaks the sequence is not counted, so it is read again as a possible start:
    // E2 82 41 returns 2, and utf8_lossy gives one U+FFFD followed by "A".
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return k;
  }
  complete = true;
  return n;
}

// Invalid sequences (maximal invalid subparts) become U+FFFD.
std::string utf8_lossy(std::string bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::string_view text(bytes);
  for (std::size_t i = 0; i < text.size();) {
    bool complete = false;
    const std::size_t n = utf8_prefix(text, i, complete);
    if (complete)
      out.append(text.substr(i, n));
    else
      out += "\xEF\xBF\xBD";
    // utf8_prefix returns at least 1 even for a bad lead byte, so the loop always moves on.
    i += n;
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    bool complete = false;
    const std::size_t n = utf8_prefix(text, i, complete);
    if (!complete) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // After the last piece, start becomes size + 1, which ends the loop. Empty pieces are skipped:
  // "a=1&&b" gives (a, 1) and (b, empty).
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      // Only the first "=" separates, so "a=b=c" has the value "b=c". Without one, the whole piece
      // is the key.
      const std::size_t eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding comes after the splitting, so an escaped %26 or %3D stays data. UTF-8 repair
      // comes last, because one character may be spread over several escapes.
      pairs.emplace_back(utf8_lossy(percent_decode(key, true)), utf8_lossy(percent_decode(value, true)));
    }
    start = amp + 1;
  }
  return pairs;
}

std::optional<std::string> decode_path_value(std::string_view raw) {
  // A plus sign stays as it is in a path. Unlike form values, malformed UTF-8 is refused here, not
  // replaced.
  std::string decoded = percent_decode(raw, false);
  if (!valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

namespace detail {

// Stores each field as its pair is read, so on an error `object` may already hold earlier values
// and must not be taken as complete. Keys that match no field are ignored.
std::optional<Error> decode_into(std::string_view input, const FormDesc& desc, void* object) {
  std::vector<bool> seen(desc.fields.size(), false);
  for (auto& [key, value] : decode_pairs(input)) {
    for (std::size_t f = 0; f < desc.fields.size(); ++f) {
      if (desc.fields[f].name != key) continue;
      // A repeat is refused before its store runs, so the first value is not overwritten.
      if (seen[f]) return Error{"duplicate field `" + key + "`"};
      seen[f] = true;
      if (auto refused = desc.fields[f].store(object, std::move(value)))
        return Error{std::string(desc.fields[f].name) + ": " + *refused};
      break;
    }
  }
  // Runs only after every pair was accepted; of several missing fields, the first in description
  // order is reported.
  for (std::size_t f = 0; f < desc.fields.size(); ++f)
    if (desc.fields[f].required && !seen[f]) return Error{"missing field `" + std::string(desc.fields[f].name) + "`"};
  return std::nullopt;
}

}  // namespace detail

}  // namespace qm::form
