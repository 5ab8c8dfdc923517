#pragma once
// User-name text rules: trimming at account creation and the case-folded form the sign-in lock-out
// counts under. Pure functions; safe from any thread.
#include <string>
#include <string_view>

namespace qm::users {

// `text` without leading and trailing Unicode White_Space code points (U+0020, U+00A0, U+2003,
// U+3000, tab, line feed, ...). Inner white space and everything else is kept byte for byte; a
// byte sequence that is not valid UTF-8 counts as non-space.
std::string trim_white_space(std::string_view text);

// The sign-in lock-out key: trim_white_space(name) converted by Unicode's default full lower-case
// mapping (root locale; "İ" becomes "i̇", a final "Σ" becomes "ς"). Invalid UTF-8 is replaced by
// U+FFFD before the mapping.
std::string lockout_key(std::string_view name);

}  // namespace qm::users
