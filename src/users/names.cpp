/*
 * Trims a user name and folds it to lower case with ICU, going from UTF-8 to UTF-16, through the
 * mapping, and back. Each UTF conversion runs twice, first without a buffer to learn the length
 * and then to fill one. If an ICU step fails, the key is the trimmed name unfolded.
 */
#include "users/names.hpp"

#include "platform/core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

namespace qm::users {

// The qm:: prefix is needed: unqualified, the name would find this function again and recurse
// without end.
std::string trim_white_space(std::string_view text) { return std::string(qm::trim_white_space(text)); }

std::string lockout_key(std::string_view name) {
  const std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) return {};

  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, trimmed.data(), static_cast<std::int32_t>(trimmed.size()),
                       0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return trimmed;
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_length) + 1);
  // The measuring call normally ends in U_BUFFER_OVERFLOW_ERROR, and ICU calls do nothing when
  // handed a failed status, so it is reset.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_length, trimmed.data(),
                       static_cast<std::int32_t>(trimmed.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return trimmed;

  // Full lower-case mapping can lengthen the text (at most three UTF-16 units per unit).
  std::vector<UChar> lower(static_cast<std::size_t>(utf16_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t lower_length = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                                 utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return trimmed;

  std::int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return trimmed;
  // No room for a terminator: ICU then reports only a warning, which U_FAILURE ignores.
  std::string out(static_cast<std::size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &utf8_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return trimmed;
  out.resize(static_cast<std::size_t>(utf8_length));
  return out;
}

}  // namespace qm::users
