// The sign-in, set-up, seal, users, account and audit pages: exact body markup, escaping of hostile
// values and the pieces each page shows only under a condition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages/instance_pages.hpp"

namespace qm::web {
namespace {

// Returns the text between the first `open` and the first `close` after it. If either is absent,
// the result is a marker naming `open`, so a failed comparison shows which piece was not found
// instead of throwing from substr.
std::string between(const std::string& doc, const std::string& open, const std::string& close) {
  const auto a = doc.find(open);
  // The search for `close` starts behind `open`, so an earlier match is not taken. When `open` is
  // absent it starts at 0 just to have a valid position.
  const auto b = doc.find(close, a == std::string::npos ? 0 : a + open.size());
  if (a == std::string::npos || b == std::string::npos) return "<missing " + open + ">";
  return doc.substr(a + open.size(), b - a - open.size());
}

std::string body_of(const std::string& doc) {
  return between(doc, "<main>", "</main>");
}
std::string title_of(const std::string& doc) {
  return between(doc, "<title>", "</title>");
}
// The header's right-hand block: the toggle, and the account block when signed in.
std::string account_of(const std::string& doc) {
  // Relies on the theme toggle being the first button of the document: what follows it up to the
  // header's end is the account block, or nothing when no user is signed in.
  return between(doc, "</button>", "</div></header>");
}

// The name goes in as given, so callers pass the form they expect after escaping.
std::string account_block(const std::string& escaped_user) {
  return "<a href=\"/gui/account/password\" class=\"muted\" title=\"Account\">" + escaped_user +
         "</a> &nbsp;<form method=\"post\" action=\"/gui/logout\" style=\"margin:0;display:inline\">"
         "<button class=\"link\" type=\"submit\">Log out</button></form>";
}

// The first element in the body of the users, password and audit pages, ahead of the card.
const std::string kBack = "<p><a href=\"/gui/\">&larr; Dashboard</a></p>";

TEST(LoginPage, ErrorLineOnlyWhenGivenAndEscaped) {
  // Ends with the `</div>` that closes the card, since the form comes last in it. Both variants
  // below share this text and differ only in what stands before it.
  const std::string form =
      "<form method=\"post\" action=\"/gui/login\"><label>Username</label><input name=\"username\" autofocus "
      "required><label>Password</label><input name=\"password\" type=\"password\" required>"
      "<button type=\"submit\">Sign in</button></form></div>";
  const std::string plain = login_page(std::nullopt);
  EXPECT_EQ(body_of(plain), "<div class=\"card\"><h1>Sign in</h1>" + form);
  EXPECT_EQ(title_of(plain), "Sign in \u00B7 Quillmere");
  // An empty result, unlike the marker from between(), means that the header was found and holds
  // no account block.
  EXPECT_EQ(account_of(plain), "");
  EXPECT_EQ(plain.find("class=\"err\""), std::string::npos);

  // The error text is hostile on purpose: it has to appear as text within the error line.
  const std::string err = login_page("<b>");
  EXPECT_EQ(body_of(err), "<div class=\"card\"><h1>Sign in</h1><div class=\"err\">&lt;b&gt;</div>" + form);
  EXPECT_EQ(account_of(err), "");
}

TEST(SetupPage, FullBodyWithError) {
  const std::string doc = setup_page("username already exists");
  EXPECT_EQ(title_of(doc), "Setup \u00B7 Quillmere");
  EXPECT_EQ(account_of(doc), "");
  // The error line sits between the heading and the form. Comparing the whole body also pins the
  // field names that the browser submits.
  EXPECT_EQ(
      body_of(doc),
      "<div class=\"card\"><h1>Welcome to Quillmere</h1><h2>Create the master account</h2>"
      "<div class=\"err\">username already exists</div><form method=\"post\" action=\"/gui/setup\">"
      "<label>Username</label><input name=\"username\" autofocus required><label>Password</label>"
      "<input name=\"password\" type=\"password\" required><p class=\"muted\">At least 8 characters. This "
      "account manages all users and vaults.</p><button type=\"submit\">Create master account</button>"
      "</form></div>");
  // The same page without an error must not leave an empty error box behind.
  EXPECT_EQ(body_of(setup_page(std::nullopt)).find("class=\"err\""), std::string::npos);
}

TEST(UnsealPage, ProgressAndEscapedError) {
  // The numbers are the shares submitted so far and the shares needed, in that order.
  const std::string doc = unseal_page(2, 3, "bad share \"x\"");
  EXPECT_EQ(title_of(doc), "Unseal \u00B7 Quillmere");
  EXPECT_EQ(account_of(doc), "");
  EXPECT_EQ(
      body_of(doc),
      "<div class=\"card\"><h1>Quillmere is sealed</h1><p class=\"muted\">Submit unseal shares one at a "
      "time. Progress: <strong>2 / 3</strong>.</p><div class=\"err\">bad share &quot;x&quot;</div>"
      "<form method=\"post\" action=\"/gui/unseal\"><label>Unseal share</label><input name=\"key\" "
      "autofocus required autocomplete=\"off\"><button type=\"submit\">Submit share</button></form></div>");
  // The numbers are printed as passed, even a negative one. The paragraph running straight into
  // the form also proves that no error line was added.
  EXPECT_NE(body_of(unseal_page(0, -1, std::nullopt)).find("<strong>0 / -1</strong>.</p><form"),
            std::string::npos);
}

TEST(InitPage, FixedPresetsAndErrorLine) {
  // The function gets only the error, so the form comes back with its presets of 5 shares and a
  // threshold of 3 whatever was entered before.
  const std::string doc = init_page("threshold must be between 1 and shares");
  EXPECT_EQ(title_of(doc), "Initialize \u00B7 Quillmere");
  EXPECT_EQ(
      body_of(doc),
      "<div class=\"card\"><h1>Initialize Quillmere</h1><p class=\"muted\">This generates the master key "
      "and splits it into unseal shares. It runs once. The shares are shown only on the next screen \u2014 "
      "save them.</p><div class=\"err\">threshold must be between 1 and shares</div><form method=\"post\" "
      "action=\"/gui/unseal/init\"><label>Number of key shares</label><input name=\"shares\" "
      "type=\"number\" min=\"1\" value=\"5\"><label>Shares required to unseal (threshold)</label>"
      "<input name=\"threshold\" type=\"number\" min=\"1\" value=\"3\"><button type=\"submit\">Initialize"
      "</button></form></div>");
}

TEST(UnsealSharesPage, TilesInOrderAndThresholdTwice) {
  // The last share contains markup characters to show that shares are escaped too; the others pass
  // through unchanged.
  const std::vector<std::string> shares = {"AQ==", "Ag==", "Aw==", "BA==", "<5&>"};
  const std::string doc = unseal_shares_page(shares, 3);
  EXPECT_EQ(title_of(doc), "Unseal shares \u00B7 Quillmere");
  EXPECT_EQ(account_of(doc), "");
  std::string tiles;
  // The same shares as they must appear in the HTML.
  const char* shown[] = {"AQ==", "Ag==", "Aw==", "BA==", "&lt;5&amp;&gt;"};
  // Tiles are numbered from 1 in the order of the vector, so index 0 becomes Share 1.
  for (int i = 0; i < 5; ++i) {
    tiles += "<div class=\"kv\" style=\"margin-bottom:8px\"><div class=\"k\">Share " + std::to_string(i + 1) +
             "</div><div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">" +
             shown[i] + "</div></div>";
  }
  // The threshold of 3 occurs twice in the warning, and both places must follow the argument. The
  // list of shares stands between the warning and the link to the unseal page.
  EXPECT_EQ(
      body_of(doc),
      "<div class=\"card\"><h1>Save your unseal shares</h1><div class=\"err\">Copy these now \u2014 they "
      "are shown only once. You need any 3 of them to unseal after every restart. Lose them and the data is "
      "unrecoverable; anyone with 3 can unseal the instance.</div>" +
          tiles +
          "<a href=\"/gui/unseal\"><button type=\"button\">I've saved them \u2014 continue to unseal"
          "</button></a></div>");
}

// An action appears only if the row is not a master and its id differs from the signed-in user's.
// The rows separate the two conditions: root2 is a master with another id, and the last row is no
// master but has the signed-in id. Neither gets a button, nor does root, to which both apply.
TEST(UsersPage, ActionsOnlyForOtherStandardUsersAndEverythingEscaped) {
  const std::vector<UserListEntry> rows = {
      {"id-self", "root", true, true},
      {"id-other-master", "root2", true, true},
      {"id-active", "<img src=x onerror='a'>", false, true},
      {"../x?y", "dis\"abled", false, false},
      {"id-self", "same id, not master", false, true},
  };
  const std::string doc = users_page("<me>", "id-self", rows, "You cannot disable your own account.");
  EXPECT_EQ(title_of(doc), "Users \u00B7 Quillmere");
  EXPECT_EQ(account_of(doc), account_block("&lt;me&gt;"));
  const std::string ok_master = "<span class=\"pill ok\">master</span>";
  const std::string warn_user = "<span class=\"pill warn\">user</span>";
  const std::string ok_active = "<span class=\"pill ok\">active</span>";
  // An active user gets a disable form with a confirmation prompt, a disabled one gets an enable
  // form without a prompt. Rows that allow no action still have an empty last cell, which keeps
  // the columns aligned.
  EXPECT_EQ(
      body_of(doc),
      kBack +
          "<div class=\"card\"><h1>Users</h1><div class=\"err\">You cannot disable your own account.</div>"
          "<table><tr><th>Username</th><th>Role</th><th>State</th><th></th></tr>"
          "<tr><td>root</td><td>" +
          ok_master + "</td><td>" + ok_active +
          "</td><td></td></tr>"
          "<tr><td>root2</td><td>" +
          ok_master + "</td><td>" + ok_active +
          "</td><td></td></tr>"
          "<tr><td>&lt;img src=x onerror=&#39;a&#39;&gt;</td><td>" +
          warn_user + "</td><td>" + ok_active +
          "</td><td><form method=\"post\" action=\"/gui/users/id-active/disable\" style=\"margin:0\" "
          "onsubmit=\"return confirm('Disable this user? They are signed out and cannot log in.');\">"
          "<button class=\"link\" type=\"submit\">disable</button></form></td></tr>"
          "<tr><td>dis&quot;abled</td><td>" +
          warn_user +
          "</td><td><span class=\"pill warn\">disabled</span>"
          "</td><td><form method=\"post\" action=\"/gui/users/..%2Fx%3Fy/enable\" style=\"margin:0\">"
          "<button class=\"link\" type=\"submit\">enable</button></form></td></tr>"
          "<tr><td>same id, not master</td><td>" +
          warn_user + "</td><td>" + ok_active +
          "</td><td></td></tr>"
          "</table></div>"
          "<div class=\"card\"><h2>Add user</h2><form method=\"post\" action=\"/gui/users\"><label>Username"
          "</label><input name=\"username\" required><label>Password</label><input name=\"password\" "
          "type=\"password\" required><p class=\"muted\">Creates a standard (non-master) user.</p>"
          "<button type=\"submit\">Create user</button></form></div>");
}

TEST(UsersPage, EmptyListGivesHeaderRowOnly) {
  // There is no placeholder row here, unlike on the audit page: the table closes right after its
  // header. With no error given, the table also follows the heading directly.
  const std::string body = body_of(users_page("root", "id", {}, std::nullopt));
  EXPECT_NE(body.find("<h1>Users</h1><table><tr><th>Username</th><th>Role</th><th>State</th><th></th></tr>"
                      "</table></div>"),
            std::string::npos)
      << body;
}

TEST(ChangePasswordPage, ErrorThenSuccessLine) {
  const std::string form =
      "<form method=\"post\" action=\"/gui/account/password\"><label>Current password</label><input "
      "name=\"current\" type=\"password\" autofocus required><label>New password</label><input "
      "name=\"new_password\" type=\"password\" required><p class=\"muted\">At least 8 characters. Your vault "
      "access is preserved.</p><button type=\"submit\">Change password</button></form></div>";
  // Both messages at once, to fix their order: the error comes first. The success line reuses the
  // error box's class and only overrides its colours, so a search for that class alone cannot tell
  // the two apart.
  const std::string doc = change_password_page("al'ice", "e<1>", "Password changed.");
  EXPECT_EQ(title_of(doc), "Change password \u00B7 Quillmere");
  EXPECT_EQ(account_of(doc), account_block("al&#39;ice"));
  EXPECT_EQ(body_of(doc),
            kBack +
                "<div class=\"card\"><h1>Change password</h1><div class=\"err\">e&lt;1&gt;</div>"
                "<div class=\"err\" style=\"background:var(--ok-bg);border-color:var(--ok-border);"
                "color:var(--ok-fg)\">Password changed.</div>" +
                form);
  // With neither message the form follows the heading directly.
  EXPECT_EQ(body_of(change_password_page("alice", std::nullopt, std::nullopt)),
            kBack + "<div class=\"card\"><h1>Change password</h1>" + form);
}

// Builds the expected audit body around the three parts that vary: the summary sentence, the value
// in the retention field and the table rows. All three are inserted unescaped, so callers pass
// finished markup. The heading's 200 is fixed text and does not follow the number of rows.
std::string audit_body(const std::string& total_and_retention, const std::string& days,
                       const std::string& rows) {
  return kBack + "<div class=\"card\"><h1>Audit log</h1><p class=\"muted\">" + total_and_retention +
         ". Each row is HMAC-signed with a key derived from the master key.</p><form method=\"post\" "
         "action=\"/gui/audit/retention\" style=\"display:flex;flex-wrap:wrap;gap:8px;align-items:flex-end\">"
         "<div><label style=\"margin-top:0\">Retention (days, blank/0 = keep forever)</label><input "
         "name=\"days\" type=\"number\" min=\"0\" value=\"" +
         days +
         "\" placeholder=\"forever\" style=\"width:180px\"></div><button type=\"submit\" "
         "style=\"margin:0\">Save"
         "</button></form><form method=\"post\" action=\"/gui/audit/prune\" "
         "style=\"margin-top:10px\"><button "
         "type=\"submit\" class=\"btn-neutral\">Prune now</button><span class=\"muted\"> \u2014 delete "
         "events "
         "older than the retention window.</span></form></div><div class=\"card\"><h2>Most recent 200 events"
         "</h2><table><tr><th>Time</th><th>Op</th><th>Vault</th><th>Path</th><th>Actor</th><th>Source IP</th>"
         "<th>Code</th><th>Integrity</th></tr>" +
         rows + "</table></div>";
}

TEST(AuditPage, NoEventsAndKeptForever) {
  // Zero and a negative number of days mean the same: events are kept forever and the field is
  // left empty, so that its placeholder shows instead of a number.
  for (const std::int64_t days : {0, -5}) {
    const std::string doc = audit_page("root", {}, 0, days);
    EXPECT_EQ(title_of(doc), "Audit log \u00B7 Quillmere");
    EXPECT_EQ(account_of(doc), account_block("root"));
    // The placeholder row spans 8 columns, one for each heading of the table.
    EXPECT_EQ(body_of(doc),
              audit_body("0 events total \u2014 currently kept forever", "",
                         "<tr><td colspan=\"8\" class=\"muted\">No audit events yet.</td></tr>"));
  }
}

TEST(AuditPage, RowsWithDashesTruncatedActorAndTamperedPill) {
  std::vector<AuditRowView> rows(3);
  // The fields in order are time, operation, vault, path, actor, source address, code and the
  // integrity result. The actor is longer than ten characters and must be cut to `0123456789`; the
  // time is shown in full.
  rows[0] = {"2026-03-01T09:15:02.123+00:00",
             "READ",
             "v-1",
             "db/<pw>",
             "0123456789abcdef-0123-4567-89ab-cdefabcd",
             "::1",
             404,
             true};
  // Each optional field is absent: the text ones become a dash and the code becomes 0. The false
  // at the end selects the warning pill.
  rows[1] = {"2026-03-01T09:15:01+00:00",
             "SEAL",
             std::nullopt,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             false};
  // Ten characters, not ten bytes: the multi-byte ones are kept whole.
  rows[2] = {"<t>", "L&GIN", "",  "", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
             "",    -1,      true};
  const std::string ok = "<span class=\"pill ok\">ok</span>";
  const std::string tampered = "<span class=\"pill warn\">TAMPERED</span>";
  const std::string dash = "\u2014";
  // Compare the last row with the second: an empty text stays an empty cell, and only an absent
  // value turns into a dash. The code -1 is printed as it is.
  const std::string expected_rows =
      "<tr><td class=\"muted\">2026-03-01T09:15:02.123+00:00</td><td>READ</td><td class=\"muted\">v-1</td>"
      "<td>db/&lt;pw&gt;</td><td class=\"muted\">0123456789</td><td "
      "class=\"muted\">::1</td><td>404</td><td>" +
      ok +
      "</td></tr>"
      "<tr><td class=\"muted\">2026-03-01T09:15:01+00:00</td><td>SEAL</td><td class=\"muted\">" +
      dash + "</td><td>" + dash + "</td><td class=\"muted\">" + dash + "</td><td class=\"muted\">" + dash +
      "</td><td>0</td><td>" + tampered +
      "</td></tr>"
      "<tr><td class=\"muted\">&lt;t&gt;</td><td>L&amp;GIN</td><td class=\"muted\"></td><td></td>"
      "<td class=\"muted\">\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9</td>"
      "<td class=\"muted\"></td><td>-1</td><td>" +
      ok + "</td></tr>";
  // With a positive retention the number appears twice, in the sentence and as the field's value.
  // The total of 1234 is an argument of its own and is not derived from the three rows.
  const std::string doc = audit_page("root", rows, 1234, 30);
  EXPECT_EQ(body_of(doc), audit_body("1234 events total \u2014 currently 30 days", "30", expected_rows));
}

}  // namespace
}  // namespace qm::web
