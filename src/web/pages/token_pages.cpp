/*
 * Renders a vault's token table with its creation form, and the page that displays a new token's
 * text. tokens_page turns the rows into markup through token_row, adds the form when may_manage is
 * set, and hands the joined body to page_layout. The flag decides which controls are shown, here
 * and in token_row. The table has no column for the token text, which token_created_page displays
 * instead.
 */
#include "web/pages/token_pages.hpp"

#include <fmt/format.h>

#include "web/pages/layout.hpp"
#include "web/pages/parts.hpp"

namespace qm::web {
namespace {

// Builds one table row of eight cells, in the order of the headers in tokens_page. vault_id and
// the row's fields arrive raw and are escaped here.
std::string token_row(std::string_view vault_id, const storage::TokenSummaryRow& t, bool may_manage) {
  std::string action;
  // Otherwise action stays empty, and the last cell is still written so that the columns line up.
  if (!t.revoked && may_manage) {
    action = fmt::format(
        "<form method=\"post\" action=\"/gui/vaults/{}/tokens/{}/revoke\" style=\"margin:0\" "
        "onsubmit=\"return confirm('Revoke this token? Clients using it lose access immediately.');\">"
        "<button class=\"link\" type=\"submit\">revoke</button></form>",
        html_escape(vault_id), html_escape(t.id));
  }
  // The address list is compared as text: exactly "[]" reads as any, while "[ ]" would be
  // displayed as stored. The state cell follows revoked alone, so expiry is told by its own
  // column.
  return fmt::format(
      "<tr><td>{}</td><td class=\"muted\">{}</td><td class=\"muted\">{}</td><td class=\"muted\">{}</td>"
      "<td class=\"muted\">{}</td><td class=\"muted\">{}</td><td>{}</td><td>{}</td></tr>",
      escaped_or(t.display_name, kDash), html_escape(t.allowed_paths),
      t.allowed_ips == "[]" ? std::string("any") : html_escape(t.allowed_ips),
      t.writable ? "read-write" : "<span class=\"pill warn\">read-only</span>",
      escaped_or(t.expires_at, "never"), escaped_or(t.last_used_at, kDash),
      t.revoked ? "<span class=\"pill warn\">revoked</span>" : "<span class=\"pill ok\">active</span>",
      action);
}

}  // namespace

std::string tokens_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                        std::span<const storage::TokenSummaryRow> tokens, bool may_manage,
                        std::optional<std::string_view> error) {
  const std::string id = html_escape(vault_id);
  std::string rows;
  if (tokens.empty()) {
    // The cell spans the eight header columns; adding a column means changing this number, the
    // header row and token_row together.
    rows = "<tr><td colspan=\"8\" class=\"muted\">No tokens yet.</td></tr>";
  } else {
    for (const auto& t : tokens) rows += token_row(vault_id, t, may_manage);
  }
  std::string create;
  if (may_manage) {
    // Numbered placeholders let {1} style both text areas from one argument. The path box starts
    // as * and read-write is the first option, so a form sent untouched asks for a read-write
    // token on all paths, from any address, without expiry.
    create = fmt::format(
        "<div class=\"card\"><h2>Create token</h2><form method=\"post\" action=\"/gui/vaults/{0}/tokens\">"
        "<label>Name</label><input name=\"display_name\" placeholder=\"ci-deployer\">"
        "<label>Allowed paths (one per line, * for all)</label>"
        "<textarea name=\"allowed_paths\" rows=\"3\" style=\"{1}\">*</textarea>"
        "<label>Allowed IPs / CIDRs (one per line, blank = any)</label>"
        "<textarea name=\"allowed_ips\" rows=\"2\" style=\"{1}\"></textarea>"
        "<label>TTL (hours, blank = never expires)</label>"
        "<input name=\"ttl_hours\" type=\"number\" min=\"1\">"
        "<label>Access</label><select name=\"access\" style=\"{2}\">"
        "<option value=\"rw\">read-write</option><option value=\"ro\">read-only</option></select>"
        "<button type=\"submit\">Create token</button></form></div>",
        id, kTextAreaStyle, kSelectStyle);
  }
  const std::string body = fmt::format(
      "<p><a href=\"/gui/vaults/{}\">&larr; {}</a></p>{}"
      "<div class=\"card\"><h1>API tokens</h1><table><tr><th>Name</th><th>Paths</th><th>IPs</th>"
      "<th>Access</th><th>Expires</th><th>Last used</th><th>State</th><th></th></tr>{}</table></div>{}",
      id, html_escape(vault_name), error_line(error), rows, create);
  return page_layout("API tokens", username, body);
}

std::string token_created_page(std::string_view username, std::string_view vault_id, std::string_view token) {
  // The path placeholder in the hint is written with entities because fmt copies its format text
  // unchanged; the token itself goes through html_escape.
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>Token created</h1>"
      "<div class=\"err\">Copy this token now \u2014 it will not be shown again.</div>"
      "<pre style=\"background:var(--bg);border:1px solid var(--border);border-radius:8px;padding:14px;"
      "overflow:auto;color:var(--brand);font-size:15px\">{}</pre>"
      "<p class=\"muted\">Use it as <code>X-Vault-Token</code> against "
      "<code>/v1/secret/data/&lt;path&gt;</code>."
      "</p><a href=\"/gui/vaults/{}/tokens\"><button type=\"button\">Done</button></a></div>",
      html_escape(token), html_escape(vault_id));
  return page_layout("Token created", username, body);
}

}  // namespace qm::web
