/*
 * Renders the dashboard, the new-vault form, the page of a vault and its settings page. Each page
 * function assembles a body from string pieces, leaving optional pieces empty when a flag or value
 * rules them out, and hands it to page_layout. The small helpers at the top insert their arguments
 * unchanged, so values are escaped before they are passed in. The flags shape what is shown, and
 * the links and forms lead to routes under /gui/.
 */
#include "web/pages/vault_pages.hpp"

#include <fmt/format.h>

#include "web/pages/layout.hpp"
#include "web/pages/parts.hpp"

namespace qm::web {
namespace {

std::string muted(std::string_view escaped_text) {
  return fmt::format("<p class=\"muted\">{}</p>", escaped_text);
}

// href and text go in unescaped, so callers pass literals or an already escaped id. neutral adds
// the btn-neutral class; false leaves the button's default look.
std::string link_button(std::string_view href, std::string_view text, bool neutral) {
  return fmt::format("<a href=\"{}\"><button type=\"button\"{}>{}</button></a>", href,
                     neutral ? " class=\"btn-neutral\"" : "", text);
}

std::string flex_header(std::string_view heading_tag, std::string_view heading, std::string_view buttons) {
  // {0} fills both the opening and the closing tag, so heading_tag is a bare name such as h2. An
  // empty buttons string leaves the heading alone in the row.
  return fmt::format(
      "<div style=\"display:flex;justify-content:space-between;align-items:center\"><{0} "
      "style=\"margin:0\">{1}</{0}>"
      "{2}</div>",
      heading_tag, heading, buttons);
}

}  // namespace

std::string dashboard_page(std::string_view username, bool is_master, bool sealed,
                           std::span<const storage::VaultSummaryRow> vaults) {
  std::string body = "<div class=\"card\"><h1>Dashboard</h1>";
  body += fmt::format("<h2>Signed in as {} {}</h2>", html_escape(username),
                      is_master ? pill(true, "master") : pill(false, "user"));
  body += fmt::format(
      "<div class=\"grid\"><div class=\"kv\"><div class=\"k\">Instance</div><div class=\"v\">{}</div></div>"
      "<div class=\"kv\"><div class=\"k\">Your vaults</div><div class=\"v\">{}</div></div></div>",
      sealed ? pill(false, "sealed") : pill(true, "unsealed"), vaults.size());
  // The vault count above and the table below appear in either state; sealing adds this notice and
  // removes the seal form and the "New vault" button.
  if (sealed) {
    body +=
        "<p class=\"muted\">The instance is sealed \u2014 vault and secret operations are blocked until it "
        "is unsealed "
        "via <code>/v1/sys/unseal</code>.</p>";
  }
  if (is_master) {
    body +=
        "<p style=\"margin-top:14px\"><a href=\"/gui/users\">Manage users &rarr;</a> &nbsp;\u00b7&nbsp; "
        "<a href=\"/gui/audit\">Audit log &rarr;</a></p>";
    if (!sealed) {
      body +=
          "<form method=\"post\" action=\"/gui/seal\" style=\"margin-top:10px\" onsubmit=\"return "
          "confirm('Seal the "
          "instance? All secret access stops until it is unsealed again.');\"><button type=\"submit\" "
          "class=\"btn-danger\">Seal instance</button><span class=\"muted\"> \u2014 drops the master key "
          "from "
          "memory.</span></form>";
    }
  }
  body += "</div>";

  // Offered to the master while the instance is unsealed; otherwise the empty string makes
  // flex_header show the heading by itself.
  const std::string new_vault =
      is_master && !sealed ? link_button("/gui/vaults/new", "New vault", false) : std::string();
  body += "<div class=\"card\">" + flex_header("h2", "Vaults", new_vault);
  if (vaults.empty()) {
    body += muted("No vaults yet.");
  } else {
    body += "<table><tr><th>Vault</th><th>Description</th></tr>";
    for (const auto& v : vaults) {
      // A missing description gives an empty cell, keeping two cells per row.
      body += fmt::format("<tr><td><a href=\"/gui/vaults/{}\">{}</a></td><td class=\"muted\">{}</td></tr>",
                          html_escape(v.id), html_escape(v.name),
                          v.description ? html_escape(*v.description) : "");
    }
    body += "</table>";
  }
  body += "</div>";
  return page_layout("Dashboard", username, body);
}

std::string new_vault_page(std::string_view username, std::optional<std::string_view> error) {
  // An absent error adds nothing here. The inputs carry no value attribute, so when the form is
  // shown again with an error the user types the name and description anew.
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>New vault</h1>{}<form method=\"post\" action=\"/gui/vaults\">"
      "<label>Name</label><input name=\"name\" autofocus required>"
      "<label>Description</label><input name=\"description\">"
      "<button type=\"submit\">Create vault</button>&nbsp;<a href=\"/gui/\">Cancel</a></form></div>",
      error_line(error));
  return page_layout("New vault", username, body);
}

std::string vault_page(std::optional<std::string_view> error, std::string_view username,
                       std::string_view vault_id, std::string_view vault_name, std::string_view description,
                       std::span<const storage::SecretPathRow> secrets, bool may_read, bool may_write,
                       bool may_manage) {
  const std::string id = html_escape(vault_id);
  std::string secrets_block;
  // This branch does not look at may_write: the AppRoles, Tokens and Add secret buttons are built
  // in the other one. A manager without read access therefore sees the sentence and, through
  // may_manage, the Settings button.
  if (!may_read) {
    secrets_block = "<div class=\"card\"><h2>Secrets</h2>" +
                    muted("You manage access to this vault but cannot read its secret contents.") + "</div>";
  } else {
    std::string list;
    if (secrets.empty()) {
      list = muted("No secrets yet.");
    } else {
      list = "<table><tr><th>Path</th><th>Version</th><th></th></tr>";
      for (const auto& s : secrets) {
        // The path is written twice in different encodings: HTML-escaped as visible text, and
        // percent-encoded in the query, where a raw & or # would cut it short.
        list += fmt::format(
            "<tr><td>{}</td><td>v{}</td><td><a href=\"/gui/vaults/{}/secret?path={}\">view</a></td></tr>",
            html_escape(s.path), s.version, id, percent_encode(s.path));
      }
      list += "</table>";
    }
    std::string buttons;
    if (may_write) {
      // The temporaries from fmt::format live until the full expression ends, so the string_view
      // href stays valid while link_button copies it into its result.
      buttons = link_button(fmt::format("/gui/vaults/{}/approles", id), "AppRoles", true) + " " +
                link_button(fmt::format("/gui/vaults/{}/tokens", id), "Tokens", true) + " " +
                link_button(fmt::format("/gui/vaults/{}/secret/new", id), "Add secret", false);
    }
    secrets_block = "<div class=\"card\">" + flex_header("h2", "Secrets", buttons) + list + "</div>";
  }
  const std::string settings =
      may_manage ? link_button(fmt::format("/gui/vaults/{}/settings", id), "Settings", true) : std::string();
  const std::string desc = description.empty() ? std::string() : muted(html_escape(description));

  std::string body(kDashboardLink);
  body += error_line(error);
  // settings and desc are empty strings when absent, so the title card keeps its shape. An error,
  // if given, sits between the dashboard link and this card.
  body += "<div class=\"card\">" + flex_header("h1", html_escape(vault_name), settings) + desc + "</div>";
  body += secrets_block;
  return page_layout(vault_name, username, body);
}

std::string members_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                         std::span<const storage::VaultMemberRow> members, std::string_view self_user_id,
                         std::optional<std::string_view> notice) {
  const std::string id = html_escape(vault_id);
  std::string table = "<table><tr><th>User</th><th>Role</th><th>Granted</th><th></th></tr>";
  for (const auto& m : members) {
    // Starts empty for each member, so the row matching self_user_id keeps an empty last cell.
    // When self_user_id matches nobody in the list, every row gets the form.
    std::string revoke;
    if (m.user_id != self_user_id) {
      revoke = fmt::format(
          "<form method=\"post\" action=\"/gui/vaults/{}/revoke\" style=\"margin:0\" onsubmit=\"return "
          "confirm('Revoke this member from the vault?');\"><input type=\"hidden\" name=\"user_id\" "
          "value=\"{}\">"
          "<button class=\"link\" type=\"submit\">revoke</button></form>",
          id, html_escape(m.user_id));
    }
    // viewer is the one role shown amber; editor, admin and any other text turn green. The role is
    // escaped first because pill inserts it unchanged.
    table += fmt::format("<tr><td>{}</td><td>{}</td><td class=\"muted\">{}</td><td>{}</td></tr>",
                         html_escape(m.username), pill(m.role != "viewer", html_escape(m.role)),
                         html_escape(m.granted_at), revoke);
  }
  table += "</table>";

  // viewer comes first in the list and is therefore preselected, so a form sent without touching
  // the role asks for viewer.
  const std::string assign = fmt::format(
      "<form method=\"post\" action=\"/gui/vaults/{}/assign\" "
      "style=\"display:flex;flex-wrap:wrap;gap:8px;align-items:flex-end;margin-top:8px\">"
      "<div style=\"flex:1;min-width:160px\"><label style=\"margin-top:0\">Assign username</label>"
      "<input name=\"username\" required></div>"
      "<div><label style=\"margin-top:0\">Role</label><select name=\"role\" style=\"padding:10px "
      "12px;border:1px "
      "solid var(--border);border-radius:7px;background:var(--bg);color:var(--fg)\"><option "
      "value=\"viewer\">viewer</option><option value=\"editor\">editor</option><option "
      "value=\"admin\">admin</option></select></div>"
      "<button type=\"submit\" style=\"margin:0\">Assign</button></form>",
      id);

  std::string body = vault_back_link(vault_id, vault_name);
  body += error_line(notice);
  body += fmt::format("<div class=\"card\"><h1>{} \u2014 settings</h1></div>", html_escape(vault_name));
  body += "<div class=\"card\"><h2>Access</h2>" + table + assign + "</div>";
  // The confirmation runs in the browser through onsubmit; with scripting off, the form posts
  // straight away.
  body += fmt::format(
      "<div class=\"card\"><h2>Key rotation</h2>{}<form method=\"post\" action=\"/gui/vaults/{}/rotate\" "
      "onsubmit=\"return confirm('Rotate the vault key? Every secret is re-encrypted under a new key.');\">"
      "<button type=\"submit\" class=\"btn-neutral\">Rotate vault key</button></form></div>",
      muted("Generate a new vault key, re-encrypt every secret, and re-wrap the key for all members and live "
            "tokens."),
      id);
  return page_layout(vault_name, username, body);
}

}  // namespace qm::web
