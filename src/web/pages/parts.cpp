/*
 * Builds the small HTML fragments that the page functions paste into their documents. Raw text is
 * escaped on the way in, but pill and the fallback of escaped_or insert theirs unchanged, so those
 * arguments must already be markup.
 */
#include "web/pages/parts.hpp"

#include <fmt/format.h>

#include "web/pages/layout.hpp"

namespace qm::web {

void append_escaped(std::string& out, std::string_view text) {
  // Bytes of a multi-byte UTF-8 character match no case and pass through. The longest replacement
  // is six bytes, the factor secret_page reserves by.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string error_line(std::optional<std::string_view> error) {
  // A present but empty error still gives a box.
  if (!error) return {};
  return fmt::format("<div class=\"err\">{}</div>", html_escape(*error));
}

std::string pill(bool ok, std::string_view escaped_text) {
  return fmt::format("<span class=\"pill {}\">{}</span>", ok ? "ok" : "warn", escaped_text);
}

std::string vault_back_link(std::string_view vault_id, std::string_view vault_name) {
  return fmt::format("<p><a href=\"/gui/vaults/{}\">&larr; {}</a></p>", html_escape(vault_id),
                     html_escape(vault_name));
}

std::string escaped_or(const std::optional<std::string>& value, std::string_view absent) {
  return value ? html_escape(*value) : std::string(absent);
}

}  // namespace qm::web
