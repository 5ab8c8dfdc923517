#pragma once
// Small helpers shared by the codecs. Internal to qm_http.
#include <optional>
#include <string>
#include <string_view>

namespace qm::http::detail {

// Whether a response of that status carries no Content-Length and no body (1xx, 204).
inline bool is_bodyless_status(int status) {
  return (status >= 100 && status < 200) || status == 204;
}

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
