#pragma once
// Stateless helpers of the GUI handlers: the session cookie texts, the redirects that set them, and
// text-area splitting. None touches the database or the shared state, none fails, and all are pure
// functions that any request task may call concurrently. What the API and the audit writer share
// with the GUI (client address, allow-lists, the cookie token) is in request/request_helpers.hpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"
#include "request/request_helpers.hpp"

namespace qm::web {

// The Set-Cookie value that installs a session:
// "qm_session=<token>; HttpOnly; SameSite=Lax; Path=/; Max-Age=<session_ttl_hours * 3600>".
// The product is computed in unsigned 64 bits; callers keep session_ttl_hours below 2^64 / 3600.
// `secure` (the listener serves TLS) appends "; Secure", so a browser never sends the cookie over
// plain HTTP.
std::string session_cookie_value(std::string_view token, std::uint64_t session_ttl_hours,
                                 bool secure = false);

// "qm_session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0", with "; Secure" appended when `secure`.
std::string clear_session_cookie(bool secure = false);

// 303 See Other with Location `location` and an empty body. `location` must be a fixed, trusted
// path or one built from escaped values.
http::Response see_other(std::string location);

// 303 See Other with Location `location`, one Set-Cookie header `set_cookie` and an empty body.
// When `set_cookie` holds a control byte (below 0x20 other than tab, or 0x7F) the response goes out
// without the Set-Cookie header. `location` must be a fixed, trusted path such as "/gui/".
http::Response redirect_with_cookie(std::string_view location, std::string_view set_cookie);

// A text area's value as its lines: split at each line feed, each line trimmed of Unicode white
// space (a carriage return included), empty lines dropped, order and duplicates kept.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace qm::web
