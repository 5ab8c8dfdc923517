#pragma once
// The page shell of the management interface: the common document around every page, the two text
// encoders that every page applies to inserted values, the one-message page and the two ready-made
// error pages, and the helper that answers a page as an HTML response.
//
// Everything here is pure text building: no I/O, no shared state, safe to call from any thread, and
// nothing can fail. Texts are UTF-8; invalid UTF-8 passes through unchanged (the encoders only act on
// ASCII bytes, so it can never open or close markup).
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace qm::web {

// The Content-Type of every page answer.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// Escapes text for HTML content and double- or single-quoted attribute values: "&" -> "&amp;",
// "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;", "'" -> "&#39;"; every other byte is copied.
std::string html_escape(std::string_view text);

// Encodes text for a URL query value: the bytes A-Z, a-z, 0-9 and "-", ".", "_", "~" are copied,
// every other byte becomes "%" and two upper-case hexadecimal digits. The result is plain ASCII and
// needs no further HTML escaping.
std::string percent_encode(std::string_view text);

// The whole HTML document around `body`: head (icons, title "<title> · Quillmere", theme script
// reading and writing local storage key "qm-theme", style sheet), header with the brand, the theme
// toggle and, when `user` is given, the account link and the sign-out form, then `body` unchanged in
// `main`, then the version footer. `title` and `user` are escaped here; `body` must already be
// finished, escaped markup.
std::string page_layout(std::string_view title, std::optional<std::string_view> user, std::string_view body);

// The whole document of a one-message page: a card with `title` as heading, `message` as a muted
// paragraph and a link back to the dashboard. `title` and `message` are escaped here.
std::string message_page(std::optional<std::string_view> user, std::string_view title,
                         std::string_view message);

// Answers a finished page: `status`, the headers Content-Type "text/html; charset=utf-8",
// X-Frame-Options "DENY", Content-Security-Policy "frame-ancestors 'none'" and Cache-Control
// "no-store", and the page as body.
http::Response html_response(std::string page, int status = 200);

// Status 403, the message page "Access denied" / "You do not have access to this vault.".
http::Response access_denied_page(std::optional<std::string_view> user);

// Status 404, the message page "Not found" / "That vault does not exist.".
http::Response vault_not_found_page(std::optional<std::string_view> user);

}  // namespace qm::web
