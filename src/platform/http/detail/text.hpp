#pragma once
// Small text helpers of the codecs. Internal to qm_http.
#include <optional>
#include <string>
#include <string_view>

namespace qm::http::detail {

// ASCII lower case, in place.
inline void lower_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// ASCII lower case.
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  lower_in_place(out);
  return out;
}

// Splits a request target at the first '?': the raw path, and the raw query when there is a '?'.
inline void split_target(std::string_view target, std::string& path, std::optional<std::string>& query) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path.assign(target);
    query.reset();
  } else {
    path.assign(target.substr(0, q));
    query.emplace(target.substr(q + 1));
  }
}

}  // namespace qm::http::detail
