/*
 * Builds the session cookie texts, the 303 redirects that can carry them, and the line lists read
 * from text areas. redirect_with_cookie extends see_other, adding the cookie header when
 * has_control_byte finds nothing in the value.
 */
#include "web/request_helpers.hpp"

#include <cstddef>

#include "platform/core/unicode.hpp"

namespace qm::web {

namespace {

constexpr std::string_view kCookiePrefix = "qm_session=";
constexpr std::string_view kSecureAttribute = "; Secure";

bool has_control_byte(std::string_view v) {
  // unsigned char keeps bytes from 0x80 up from comparing as negative and being taken for control
  // bytes.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string session_cookie_value(std::string_view token, std::uint64_t session_ttl_hours, bool secure) {
  std::string v(kCookiePrefix);
  v += token;
  v += "; HttpOnly; SameSite=Lax; Path=/; Max-Age=";
  // 24 hours become Max-Age=86400.
  v += std::to_string(session_ttl_hours * 3600u);
  if (secure) v += kSecureAttribute;
  return v;
}

std::string clear_session_cookie(bool secure) {
  // Max-Age=0 makes the browser drop the cookie; name and Path must match session_cookie_value to
  // hit the same one.
  std::string v = "qm_session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0";
  if (secure) v += kSecureAttribute;
  return v;
}

http::Response see_other(std::string location) {
  http::Response r;
  r.status = 303;
  r.set_header("location", std::move(location));
  return r;
}

http::Response redirect_with_cookie(std::string_view location, std::string_view set_cookie) {
  http::Response r = see_other(std::string(location));
  // A line break in the value could otherwise start another header; the redirect still goes out.
  if (!has_control_byte(set_cookie)) r.set_header("set-cookie", std::string(set_cookie));
  return r;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size(), so text ending in a line feed gets one last empty line, which is
  // dropped.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = trim_white_space(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace qm::web
