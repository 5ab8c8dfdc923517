/*
 * Renders the pages for sign-in, set-up, unsealing, user management, password change and the audit
 * log. Each page function formats its own card markup, escapes the values it inserts and passes
 * the result to page_layout. Pages used before sign-in pass no user, which leaves the account link
 * and the sign-out form out of the header; the users, password and audit pages pass the signed-in
 * name. unseal_shares_page handles its buffers differently from the rest, because its text is key
 * material that must not linger in memory.
 */
#include "web/pages/instance_pages.hpp"

#include <fmt/format.h>

#include "platform/core/secure.hpp"
#include "web/pages/layout.hpp"
#include "web/pages/parts.hpp"

namespace qm::web {
namespace {

// Borrows the box of the "err" class and overrides its three colours inline with the ok variables,
// so both kinds of message share one shape in either theme. An absent message gives an empty
// string, which lets the caller insert the result unconditionally.
std::string success_line(std::optional<std::string_view> success) {
  if (!success) return {};
  return fmt::format(
      "<div class=\"err\" "
      "style=\"background:var(--ok-bg);border-color:var(--ok-border);color:var(--ok-fg)\">{}"
      "</div>",
      html_escape(*success));
}

// The first `n` characters of UTF-8 text, never cutting a multi-byte sequence: a character starts at
// every byte that is not a continuation byte (10xxxxxx). Malformed input still yields a prefix.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The test comes before the count goes up, so the cut falls at the start of character n + 1
      // and keeps all bytes of character n. With bytes C3 A9 61 and n = 1, C3 is counted, A9 is
      // skipped as a continuation byte, and 61 ends the prefix after two bytes.
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  // Reached when the text has n characters or fewer; an empty text ends here too.
  return text;
}

// Used for the optional audit columns, so that a missing value shows as kDash and not as an empty
// cell.
std::string escaped_or_dash(const std::optional<std::string>& value) {
  return escaped_or(value, kDash);
}

}  // namespace

std::string login_page(std::optional<std::string_view> error) {
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>Sign in</h1>{}<form method=\"post\" action=\"/gui/login\">"
      "<label>Username</label><input name=\"username\" autofocus required>"
      "<label>Password</label><input name=\"password\" type=\"password\" required>"
      "<button type=\"submit\">Sign in</button></form></div>",
      error_line(error));
  return page_layout("Sign in", std::nullopt, body);
}

// The eight-character minimum is stated as text for the reader; the password input carries no
// length attribute, so this markup does not enforce it.
std::string setup_page(std::optional<std::string_view> error) {
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>Welcome to Quillmere</h1><h2>Create the master account</h2>{}"
      "<form method=\"post\" action=\"/gui/setup\">"
      "<label>Username</label><input name=\"username\" autofocus required>"
      "<label>Password</label><input name=\"password\" type=\"password\" required>"
      "<p class=\"muted\">At least 8 characters. This account manages all users and vaults.</p>"
      "<button type=\"submit\">Create master account</button></form></div>",
      error_line(error));
  return page_layout("Setup", std::nullopt, body);
}

// The form carries one share per post, in the field "key", and the caller supplies the new count
// each time: one share received out of three shows as "1 / 3". Autocomplete is off so that the
// browser does not offer earlier shares again.
std::string unseal_page(std::uint64_t received, std::int64_t threshold,
                        std::optional<std::string_view> error) {
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>Quillmere is sealed</h1>"
      "<p class=\"muted\">Submit unseal shares one at a time. Progress: <strong>{} / {}</strong>.</p>{}"
      "<form method=\"post\" action=\"/gui/unseal\">"
      "<label>Unseal share</label><input name=\"key\" autofocus required autocomplete=\"off\">"
      "<button type=\"submit\">Submit share</button></form></div>",
      received, threshold, error_line(error));
  return page_layout("Unseal", std::nullopt, body);
}

// Each number input has its own lower bound of 1, but the markup does not relate the threshold to
// the share count.
std::string init_page(std::optional<std::string_view> error) {
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>Initialize Quillmere</h1>"
      "<p class=\"muted\">This generates the master key and splits it into unseal shares. It runs once. "
      "The shares are shown only on the next screen \u2014 save them.</p>{}"
      "<form method=\"post\" action=\"/gui/unseal/init\">"
      "<label>Number of key shares</label><input name=\"shares\" type=\"number\" min=\"1\" value=\"5\">"
      "<label>Shares required to unseal (threshold)</label>"
      "<input name=\"threshold\" type=\"number\" min=\"1\" value=\"3\">"
      "<button type=\"submit\">Initialize</button></form></div>",
      error_line(error));
  return page_layout("Initialize", std::nullopt, body);
}

std::string unseal_shares_page(std::span<const std::string> shares, std::uint64_t threshold) {
  // The shares are key material: the text is built by appending into buffers reserved up front, so
  // no reallocation leaves a copy behind, and the body is wiped once the page has been built.
  std::size_t share_bytes = 0;
  for (const auto& share : shares) share_bytes += share.size();
  std::string body;
  // Upper estimate of the final size: escaping can turn one byte into six (a double quote), the
  // wrapper around a share takes about 160 bytes plus its number, and 1024 covers the opening and
  // closing text. Five shares of 64 bytes reserve 1920 + 960 + 1024 = 3904 bytes. Recheck these
  // figures when the markup grows, or appending may reallocate and leave shares in freed memory.
  body.reserve(share_bytes * 6 + shares.size() * 192 + 1024);
  body += fmt::format(
      "<div class=\"card\"><h1>Save your unseal shares</h1>"
      "<div class=\"err\">Copy these now \u2014 they are shown only once. You need any {0} of them to unseal "
      "after every restart. Lose them and the data is unrecoverable; anyone with {0} can unseal the "
      "instance.</div>",
      threshold);
  std::size_t number = 0;
  for (const auto& share : shares) {
    // This temporary string holds the number but no share text, so it needs no wiping.
    body += fmt::format("<div class=\"kv\" style=\"margin-bottom:8px\"><div class=\"k\">Share {}</div>",
                        ++number);
    body += "<div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">";
    // Writes straight into the reserved buffer; html_escape would return a temporary string
    // holding the share.
    append_escaped(body, share);
    body += "</div></div>";
  }
  body +=
      "<a href=\"/gui/unseal\"><button type=\"button\">I've saved them \u2014 continue to "
      "unseal</button></a></div>";
  std::string page = page_layout("Unseal shares", std::nullopt, body);
  // Must come after page_layout, which reads body while copying it into the page. The buffer is
  // non-const, unlike those of the other pages, so that it can be overwritten here.
  secure_zero(body.data(), body.size());
  return page;
}

std::string users_page(std::string_view username, std::string_view user_id,
                       std::span<const UserListEntry> rows, std::optional<std::string_view> error) {
  std::string table = "<table><tr><th>Username</th><th>Role</th><th>State</th><th></th></tr>";
  for (const auto& row : rows) {
    std::string actions;
    // The signed-in user's own row and master rows keep an empty actions cell. This governs just
    // what is offered on the page; a request sent directly to the enable or disable path does not
    // pass through here.
    if (row.id != user_id && !row.is_master) {
      // The id is a path segment: percent-encoding leaves a UUID unchanged and keeps any other
      // stored value from reshaping the path.
      if (row.active) {
        actions = fmt::format(
            "<form method=\"post\" action=\"/gui/users/{}/disable\" style=\"margin:0\" "
            "onsubmit=\"return confirm('Disable this user? They are signed out and cannot log in.');\">"
            "<button class=\"link\" type=\"submit\">disable</button></form>",
            percent_encode(row.id));
      } else {
        actions = fmt::format(
            "<form method=\"post\" action=\"/gui/users/{}/enable\" style=\"margin:0\">"
            "<button class=\"link\" type=\"submit\">enable</button></form>",
            percent_encode(row.id));
      }
    }
    // The pills and the actions are finished markup and go in as they are; the username is the raw
    // value and is escaped.
    table += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", html_escape(row.username),
                         row.is_master ? pill(true, "master") : pill(false, "user"),
                         row.active ? pill(true, "active") : pill(false, "disabled"), actions);
  }
  table += "</table>";
  const std::string body = fmt::format(
      "{}<div class=\"card\"><h1>Users</h1>{}{}</div>"
      "<div class=\"card\"><h2>Add user</h2><form method=\"post\" action=\"/gui/users\">"
      "<label>Username</label><input name=\"username\" required>"
      "<label>Password</label><input name=\"password\" type=\"password\" required>"
      "<p class=\"muted\">Creates a standard (non-master) user.</p>"
      "<button type=\"submit\">Create user</button></form></div>",
      kDashboardLink, error_line(error), table);
  return page_layout("Users", username, body);
}

std::string change_password_page(std::string_view username, std::optional<std::string_view> error,
                                 std::optional<std::string_view> success) {
  // Both message slots are filled in unconditionally, the error first, so the form keeps its place
  // whichever of them is given.
  const std::string body = fmt::format(
      "{}<div class=\"card\"><h1>Change password</h1>{}{}"
      "<form method=\"post\" action=\"/gui/account/password\">"
      "<label>Current password</label><input name=\"current\" type=\"password\" autofocus required>"
      "<label>New password</label><input name=\"new_password\" type=\"password\" required>"
      "<p class=\"muted\">At least 8 characters. Your vault access is preserved.</p>"
      "<button type=\"submit\">Change password</button></form></div>",
      kDashboardLink, error_line(error), success_line(success));
  return page_layout("Change password", username, body);
}

std::string audit_page(std::string_view username, std::span<const AuditRowView> rows, std::int64_t total,
                       std::int64_t retention_days) {
  // Zero and negative values count as "forever". Retention 0 gives the text "kept forever" and an
  // empty input, where the placeholder shows; 30 gives "30 days" and an input preset to 30.
  const bool forever = retention_days < 1;
  const std::string retention_text =
      forever ? std::string("kept forever") : fmt::format("{} days", retention_days);
  const std::string days_value = forever ? std::string() : fmt::format("{}", retention_days);

  std::string table =
      "<table><tr><th>Time</th><th>Op</th><th>Vault</th><th>Path</th><th>Actor</th><th>Source IP</th>"
      "<th>Code</th><th>Integrity</th></tr>";
  // The colspan equals the eight header cells. With no rows the loop below adds nothing, so this
  // line is the whole table content.
  if (rows.empty()) {
    table += "<tr><td colspan=\"8\" class=\"muted\">No audit events yet.</td></tr>";
  }
  for (const auto& row : rows) {
    // The hash is cut first and escaped afterwards; the other order could cut through an entity
    // and leave a broken piece of it in the cell.
    const std::string actor =
        row.actor_hash ? html_escape(utf8_prefix(*row.actor_hash, 10)) : std::string(kDash);
    table += fmt::format(
        "<tr><td class=\"muted\">{}</td><td>{}</td><td class=\"muted\">{}</td><td>{}</td>"
        "<td class=\"muted\">{}</td><td class=\"muted\">{}</td><td>{}</td><td>{}</td></tr>",
        html_escape(row.timestamp), html_escape(row.operation), escaped_or_dash(row.vault_id),
        escaped_or_dash(row.path), actor, escaped_or_dash(row.source_ip), row.response_code.value_or(0),
        row.verified ? pill(true, "ok") : pill(false, "TAMPERED"));
  }
  table += "</table>";

  // Saving and pruning are separate forms, so "Prune now" sends no day count and a number typed
  // but not saved is not part of it. The heading's 200 is fixed text: every row passed in is
  // shown, so the caller has to limit them. The total is likewise the caller's figure and not the
  // number of rows.
  const std::string body = fmt::format(
      "{}<div class=\"card\"><h1>Audit log</h1>"
      "<p class=\"muted\">{} events total \u2014 currently {}. Each row is HMAC-signed with a key derived "
      "from "
      "the master key.</p>"
      "<form method=\"post\" action=\"/gui/audit/retention\" "
      "style=\"display:flex;flex-wrap:wrap;gap:8px;align-items:flex-end\">"
      "<div><label style=\"margin-top:0\">Retention (days, blank/0 = keep forever)</label>"
      "<input name=\"days\" type=\"number\" min=\"0\" value=\"{}\" placeholder=\"forever\" "
      "style=\"width:180px\">"
      "</div><button type=\"submit\" style=\"margin:0\">Save</button></form>"
      "<form method=\"post\" action=\"/gui/audit/prune\" style=\"margin-top:10px\">"
      "<button type=\"submit\" class=\"btn-neutral\">Prune now</button>"
      "<span class=\"muted\"> \u2014 delete events older than the retention window.</span></form></div>"
      "<div class=\"card\"><h2>Most recent 200 events</h2>{}</div>",
      kDashboardLink, total, retention_text, days_value, table);
  return page_layout("Audit log", username, body);
}

}  // namespace qm::web
