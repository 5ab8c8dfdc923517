/*
 * Builds the markup for listing, creating and deleting a vault's AppRoles and for showing a newly
 * issued secret id. approles_page renders one role_row per role, places the rows in a table and
 * adds the creation form below it, while secret_id_page fills a single card. Both escape the raw
 * values they insert and hand the finished body to page_layout, which adds the document around it.
 * No state is kept between calls.
 */
#include "web/pages/approle_pages.hpp"

#include <fmt/format.h>

#include "web/pages/layout.hpp"
#include "web/pages/parts.hpp"

namespace qm::web {
namespace {

// Whole hours, the remainder dropped; "none" for a role whose tokens never expire.
std::string ttl_text(const std::optional<std::int64_t>& token_ttl) {
  if (!token_ttl) return "none";
  // The division takes seconds to whole hours: 5400 shows as 1h and 1800 as 0h.
  return fmt::format("{}h", *token_ttl / 3600);
}

std::string role_row(std::string_view vault_id, const storage::ApproleSummaryRow& role) {
  // The path is made of the row's id, not of the role_id shown in the table. It is escaped here
  // and goes into both form actions as it stands; escaping it again below would garble any
  // ampersand.
  const std::string base =
      fmt::format("/gui/vaults/{}/approles/{}", html_escape(vault_id), html_escape(role.id));
  return fmt::format(
      "<tr><td>{}</td><td class=\"muted\" style=\"font-family:ui-monospace,monospace\">{}</td>"
      "<td class=\"muted\">{}</td><td class=\"muted\">{}</td><td>"
      "<form method=\"post\" action=\"{}/secret-id\" style=\"display:inline;margin:0\">"
      "<button class=\"link\" type=\"submit\">+ secret-id</button></form> &nbsp;"
      "<form method=\"post\" action=\"{}/delete\" style=\"display:inline;margin:0\" "
      "onsubmit=\"return confirm('Delete this AppRole? Services using it can no longer log in.');\">"
      "<button class=\"link\" type=\"submit\">delete</button></form></td></tr>",
      html_escape(role.name), html_escape(role.role_id), html_escape(role.allowed_paths),
      ttl_text(role.token_ttl), base, base);
}

}  // namespace

std::string approles_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                          std::span<const storage::ApproleSummaryRow> roles,
                          std::optional<std::string_view> error) {
  const std::string id = html_escape(vault_id);
  std::string rows;
  if (roles.empty()) {
    // The colspan has to match the five header cells of the table in the body below.
    rows = "<tr><td colspan=\"5\" class=\"muted\">No roles yet.</td></tr>";
  } else {
    // role_row escapes the vault id itself, so it is given the raw value and not the already
    // escaped id.
    for (const auto& role : roles) rows += role_row(vault_id, role);
  }
  // The arguments are numbered because the vault id and the text area style are each used twice.
  // The form asks for the TTL in hours while ttl_text reads seconds. The required and min
  // attributes bind the browser, not a client that posts directly.
  const std::string body = fmt::format(
      "<p><a href=\"/gui/vaults/{0}\">&larr; {1}</a></p>{2}"
      "<div class=\"card\"><h1>AppRoles</h1>"
      "<p class=\"muted\">Machine login: a service exchanges its role_id + secret_id at "
      "<code>POST /v1/auth/approle/login</code> for a per-vault token.</p>"
      "<table><tr><th>Name</th><th>Role ID</th><th>Paths</th><th>TTL</th><th></th></tr>{3}</table></div>"
      "<div class=\"card\"><h2>Create role</h2><form method=\"post\" action=\"/gui/vaults/{0}/approles\">"
      "<label>Name</label><input name=\"name\" placeholder=\"ci-deployer\" required>"
      "<label>Allowed paths (one per line, * for all)</label>"
      "<textarea name=\"allowed_paths\" rows=\"3\" style=\"{4}\">*</textarea>"
      "<label>Allowed IPs / CIDRs (one per line, blank = any)</label>"
      "<textarea name=\"allowed_ips\" rows=\"2\" style=\"{4}\"></textarea>"
      "<label>Token TTL (hours, blank = never expires)</label>"
      "<input name=\"ttl_hours\" type=\"number\" min=\"1\">"
      "<label>Access</label><select name=\"access\" style=\"{5}\">"
      "<option value=\"rw\">read-write</option><option value=\"ro\">read-only</option></select>"
      "<button type=\"submit\">Create role</button></form></div>",
      id, html_escape(vault_name), error_line(error), rows, kTextAreaStyle, kSelectStyle);
  return page_layout("AppRoles", username, body);
}

std::string secret_id_page(std::string_view username, std::string_view vault_id, std::string_view role_id,
                           std::string_view secret_id) {
  const std::string role = html_escape(role_id);
  const std::string secret = html_escape(secret_id);
  // Doubled braces come out as single ones, so ids r1 and s1 give the JSON
  // {"role_id":"r1","secret_id":"s1"}. Braces inside an inserted value need no such care, since
  // fmt parses just the format string. $ADDR is left for the reader's shell to fill in.
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>Secret ID issued</h1>"
      "<div class=\"err\">Copy the secret_id now \u2014 it will not be shown again.</div>"
      "<div class=\"kv\" style=\"margin-bottom:8px\"><div class=\"k\">role_id</div>"
      "<div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">{0}</div></div>"
      "<div class=\"kv\"><div class=\"k\">secret_id</div>"
      "<div class=\"v\" "
      "style=\"font-family:ui-monospace,monospace;word-break:break-all;color:var(--brand)\">{1}"
      "</div></div>"
      "<h2 style=\"margin-top:18px\">Login</h2>"
      "<pre style=\"padding:14px;overflow:auto\">curl -X POST $ADDR/v1/auth/approle/login \\\n"
      "  -H 'Content-Type: application/json' \\\n"
      "  -d '{{\"role_id\":\"{0}\",\"secret_id\":\"{1}\"}}'</pre>"
      "<a href=\"/gui/vaults/{2}/approles\"><button type=\"button\">Done</button></a></div>",
      role, secret, html_escape(vault_id));
  return page_layout("Secret ID", username, body);
}

}  // namespace qm::web
