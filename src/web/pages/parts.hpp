#pragma once
// Markup pieces shared by the GUI page builders. Internal to src/web/pages; pure functions, safe
// from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace qm::web {

inline constexpr std::string_view kDash = "\u2014";

inline constexpr std::string_view kDashboardLink = "<p><a href=\"/gui/\">&larr; Dashboard</a></p>";

inline constexpr std::string_view kTextAreaStyle =
    "width:100%;font-family:ui-monospace,monospace;padding:10px;border:1px solid var(--border);"
    "border-radius:7px;background:var(--bg);color:var(--fg)";

inline constexpr std::string_view kSelectStyle =
    "padding:10px 12px;border:1px solid var(--border);border-radius:7px;background:var(--bg);color:var(--fg)";

// html_escape(text) appended to `out` in place, with no temporary copy of the text (secret values
// pass through here).
void append_escaped(std::string& out, std::string_view text);

// The red error box holding the escaped `error`, or "" when there is none.
std::string error_line(std::optional<std::string_view> error);

// A green ("ok") or amber ("warn") pill around `escaped_text`, which is inserted as it stands.
std::string pill(bool ok, std::string_view escaped_text);

// The "← <vault name>" link back to the vault page (both parts escaped).
std::string vault_back_link(std::string_view vault_id, std::string_view vault_name);

// The escaped value, or `absent` as it stands when there is none.
std::string escaped_or(const std::optional<std::string>& value, std::string_view absent);

}  // namespace qm::web
