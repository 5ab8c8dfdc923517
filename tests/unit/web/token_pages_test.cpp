/*
 * Renders the token list and the page for a newly created token as strings, then searches them for
 * exact HTML fragments. The list tests feed hand-built rows through tokens_page and vary the flag
 * that decides whether the create form appears. Markup characters are planted in ids, names and
 * messages, so the same fragments check both layout and escaping. Nothing here touches a database
 * or a server.
 */
#include "web/pages/token_pages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::web {
namespace {

TEST(TokenPages, TokenListCells) {
  // The three rows cover a token with its optional fields unset, one with them filled in, and a
  // revoked one. The first boolean is write access and the last one is revocation.
  std::vector<storage::TokenSummaryRow> rows(3);
  rows[0] = {"t-1", std::nullopt, R"(["*"])", "[]", true, std::nullopt, std::nullopt, false};
  rows[1] = {"t<2>",
             std::string("<b>ci</b>"),
             R"(["app/*"])",
             R"(["10.0.0.0/8"])",
             false,
             std::string("2026-12-17T00:00:00+00:00"),
             std::string("2026-12-16 07:00:00"),
             false};
  rows[2] = {"t-3", std::string("old"), R"(["*"])", "[]", true, std::nullopt, std::nullopt, true};
  const std::string page = tokens_page("alice", "v&1", "Vault <A>", rows, true, std::string("bad <ttl>"));

  EXPECT_NE(page.find("<div class=\"err\">bad &lt;ttl&gt;</div>"), std::string::npos);
  // The vault id is HTML-escaped inside the link, not percent-encoded; the browser turns &amp;
  // back into & before following it.
  EXPECT_NE(page.find("<p><a href=\"/gui/vaults/v&amp;1\">&larr; Vault &lt;A&gt;</a></p>"),
            std::string::npos);
  // Row 0 shows the fallback for each unset field: a dash for no name, "any" for the empty address
  // list "[]", "never" for no expiry and a dash for no last use. The path list is printed as its
  // stored JSON text, with the quotes escaped.
  EXPECT_NE(
      page.find("<tr><td>\u2014</td><td class=\"muted\">[&quot;*&quot;]</td><td class=\"muted\">any</td>"
                "<td class=\"muted\">read-write</td><td class=\"muted\">never</td><td class=\"muted\">\u2014"
                "</td><td><span class=\"pill ok\">active</span></td>"),
      std::string::npos);
  // Row 1 fills the same cells with real values, which also fixes their order: expiry comes before
  // last use.
  EXPECT_NE(
      page.find("<td>&lt;b&gt;ci&lt;/b&gt;</td><td class=\"muted\">[&quot;app/*&quot;]</td>"
                "<td class=\"muted\">[&quot;10.0.0.0/8&quot;]</td><td class=\"muted\"><span class=\"pill "
                "warn\">read-only</span></td><td class=\"muted\">2026-12-17T00:00:00+00:00</td>"
                "<td class=\"muted\">2026-12-16 07:00:00</td>"),
      std::string::npos);
  // The form's action combines both ids, v&1 and t<2>, each escaped for the attribute. The confirm
  // call must stay inside onsubmit, where returning false cancels the post.
  EXPECT_NE(
      page.find(
          "action=\"/gui/vaults/v&amp;1/tokens/t&lt;2&gt;/revoke\" style=\"margin:0\" "
          "onsubmit=\"return confirm('Revoke this token? Clients using it lose access immediately.');\">"
          "<button class=\"link\" type=\"submit\">revoke</button></form>"),
      std::string::npos);
  // The revoked token: its pill, and no form.
  EXPECT_NE(page.find("<span class=\"pill warn\">revoked</span></td><td></td></tr>"), std::string::npos);
  // Searching by the token's own id matters, since the other rows do contain revoke forms.
  EXPECT_EQ(page.find("/tokens/t-3/revoke"), std::string::npos);
  EXPECT_NE(page.find("<form method=\"post\" action=\"/gui/vaults/v&amp;1/tokens\">"), std::string::npos);
  EXPECT_NE(page.find("<textarea name=\"allowed_paths\" rows=\"3\""), std::string::npos);
  EXPECT_NE(page.find("<option value=\"rw\">read-write</option><option value=\"ro\">read-only</option>"),
            std::string::npos);
  EXPECT_NE(page.find("<title>API tokens"), std::string::npos);

  // The placeholder cell spans 8 columns: the seven data cells checked above plus the one holding
  // the revoke form.
  const std::string empty = tokens_page("alice", "v1", "A", {}, false, std::nullopt);
  EXPECT_NE(empty.find("<tr><td colspan=\"8\" class=\"muted\">No tokens yet.</td></tr>"), std::string::npos);
  EXPECT_EQ(empty.find("Create token"), std::string::npos);
  EXPECT_EQ(empty.find("class=\"err\""), std::string::npos);
  // The row list is still empty, so the create form depends on the flag alone and not on whether
  // tokens exist.
  const std::string managed = tokens_page("alice", "v1", "A", {}, true, std::nullopt);
  EXPECT_NE(managed.find("<h2>Create token</h2>"), std::string::npos);
}

TEST(TokenPages, CreatedPageShowsTheTokenOnce) {
  // The quote in the vault id and the markup in the token test two contexts: an attribute value
  // and element text.
  const std::string page = token_created_page("alice", "v\"1", "qm.<x>&");
  EXPECT_NE(
      page.find("<h1>Token created</h1><div class=\"err\">Copy this token now \u2014 it will not be shown "
                "again.</div>"),
      std::string::npos);
  // The leading bracket is the end of the opening pre tag, which leaves that tag's attributes free
  // to change.
  EXPECT_NE(page.find(">qm.&lt;x&gt;&amp;</pre>"), std::string::npos);
  EXPECT_NE(page.find("<code>X-Vault-Token</code> against <code>/v1/secret/data/&lt;path&gt;</code>."),
            std::string::npos);
  // Unescaped, the quote in the id would end the href early and cut the link off after the v.
  EXPECT_NE(page.find("<a href=\"/gui/vaults/v&quot;1/tokens\"><button type=\"button\">Done</button></a>"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::web
