#pragma once
// User-name text rules: trimming at account creation and the case-folded form the sign-in lock-out
// counts under. Pure functions; safe from any thread.
#include <string>
#include <string_view>

namespace qm::users {

// qm::trim_white_space(text) as an owned string, for callers that keep the trimmed name.
std::string trim_white_space(std::string_view text);

// The sign-in lock-out key: trim_white_space(name) converted by Unicode's default full lower-case
// mapping (root locale; "İ" becomes "i̇", a final "Σ" becomes "ς"). Invalid UTF-8 is replaced by
// U+FFFD before the mapping.
std::string lockout_key(std::string_view name);

}  // namespace qm::users
