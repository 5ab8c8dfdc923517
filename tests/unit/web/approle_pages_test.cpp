/*
 * Checks the HTML of a vault's AppRole list page and of the page that shows a newly issued secret
 * id. The tests call a page function with fixed arguments and look for exact stretches of markup
 * in the returned text through contains(). Several inputs carry quotes, angle brackets or
 * ampersands, so a value written without HTML escaping breaks a match.
 */
#include <gtest/gtest.h>

#include "web/pages/approle_pages.hpp"

namespace qm::web {
namespace {

// A plain substring search: it says nothing about position, so the order of elements is pinned
// only by literals long enough to span neighbouring tags.
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(ApprolesPage, RowsShowTheStoredValuesAndPostToTheRowId) {
  // The TTLs are in seconds and pick the display cases: an exact hour, an hour and a half, no
  // value, and one second short of two hours. Row ids and role ids differ so that a mix-up of the
  // two shows.
  const std::vector<storage::ApproleSummaryRow> roles = {
      {"r1", "ci<&>", "role-1", R"(["app/*"])", 3600},
      {"r2", "batch", "role-2", R"(["*"])", 5400},
      {"r3", "forever", "role-3", R"(["*"])", std::nullopt},
      {"r4", "long", "role-4", R"(["*"])", 7199},
  };
  const std::string page = approles_page("ed", "v\"1", "ops'", roles, std::nullopt);
  EXPECT_TRUE(contains(page, "<title>AppRoles"));
  // With no error passed, the card follows the back link directly; an error line would stand
  // between them and break this match.
  EXPECT_TRUE(
      contains(page, "<p><a href=\"/gui/vaults/v&quot;1\">&larr; ops&#39;</a></p><div class=\"card\">"));
  EXPECT_FALSE(contains(page, "class=\"err\""));
  EXPECT_FALSE(contains(page, "No roles yet."));
  EXPECT_TRUE(
      contains(page,
               "<tr><td>ci&lt;&amp;&gt;</td><td class=\"muted\" style=\"font-family:ui-monospace,monospace\">"
               "role-1</td><td class=\"muted\">[&quot;app/*&quot;]</td><td class=\"muted\">1h</td><td>"
               "<form method=\"post\" action=\"/gui/vaults/v&quot;1/approles/r1/secret-id\" "
               "style=\"display:inline;margin:0\"><button class=\"link\" type=\"submit\">+ secret-id</button>"
               "</form> &nbsp;<form method=\"post\" action=\"/gui/vaults/v&quot;1/approles/r1/delete\" "
               "style=\"display:inline;margin:0\" onsubmit=\"return confirm('Delete this AppRole? Services "
               "using it can no longer log in.');\"><button class=\"link\" type=\"submit\">delete</button>"
               "</form></td></tr>"));
  // Whole hours, the remainder dropped.
  EXPECT_TRUE(
      contains(page, "role-2</td><td class=\"muted\">[&quot;*&quot;]</td><td class=\"muted\">1h</td>"));
  // A role without a TTL prints a word in the cell, not a zero.
  EXPECT_TRUE(
      contains(page, "role-3</td><td class=\"muted\">[&quot;*&quot;]</td><td class=\"muted\">none</td>"));
  // 7199 / 3600 is 1 with 3599 left over, so truncation shows 1h where rounding would show 2h.
  EXPECT_TRUE(
      contains(page, "role-4</td><td class=\"muted\">[&quot;*&quot;]</td><td class=\"muted\">1h</td>"));
  EXPECT_FALSE(contains(page, "approles/role-1/"));  // forms use the row id, not the role id
}

TEST(ApprolesPage, EmptyListErrorAndCreateForm) {
  const std::string page = approles_page("ed", "v1", "ops", {}, "a role with that <name>");
  EXPECT_TRUE(
      contains(page, "</a></p><div class=\"err\">a role with that &lt;name&gt;</div><div class=\"card\">"));
  // The colspan of 5 equals the cells of a role row: name, role id, paths, TTL and actions.
  EXPECT_TRUE(contains(page, "<tr><td colspan=\"5\" class=\"muted\">No roles yet.</td></tr>"));
  EXPECT_TRUE(contains(page, "<code>POST /v1/auth/approle/login</code> for a per-vault token."));
  EXPECT_TRUE(contains(page,
                       "<h2>Create role</h2><form method=\"post\" action=\"/gui/vaults/v1/approles\">"
                       "<label>Name</label><input name=\"name\" placeholder=\"ci-deployer\" required>"));
  EXPECT_TRUE(contains(page, "<textarea name=\"allowed_paths\" rows=\"3\" style=\"width:100%;"));
  // The paths box starts out holding `*`, while the text area just before the TTL field, matched
  // next, starts out empty.
  EXPECT_TRUE(contains(page, "color:var(--fg)\">*</textarea>"));
  EXPECT_TRUE(contains(page,
                       "color:var(--fg)\"></textarea><label>Token TTL (hours, blank = never expires)</label>"
                       "<input name=\"ttl_hours\" type=\"number\" min=\"1\"><label>Access</label>"
                       "<select name=\"access\""));
  // Neither option carries a selected attribute, so a browser preselects the first one,
  // read-write.
  EXPECT_TRUE(contains(page,
                       "<option value=\"rw\">read-write</option><option value=\"ro\">read-only</option>"
                       "</select><button type=\"submit\">Create role</button></form></div>"));
}

TEST(SecretIdPage, ShowsBothValuesEscapedWithTheLoginCommand) {
  const std::string page = secret_id_page("ed", "v<1>", "role'1", "sec&ret");
  EXPECT_TRUE(contains(page, "<title>Secret ID"));
  EXPECT_TRUE(
      contains(page,
               "<h1>Secret ID issued</h1><div class=\"err\">Copy the secret_id now \u2014 it will not "
               "be shown again.</div>"));
  EXPECT_TRUE(contains(page,
                       "<div class=\"k\">role_id</div><div class=\"v\" style=\"font-family:ui-monospace,"
                       "monospace;word-break:break-all\">role&#39;1</div>"));
  EXPECT_TRUE(contains(page, "color:var(--brand)\">sec&amp;ret</div>"));
  // The ids are escaped inside the `pre` as well; the browser decodes them for display. The quotes
  // around them belong to the fixed text and stay as they are.
  EXPECT_TRUE(
      contains(page,
               "<pre style=\"padding:14px;overflow:auto\">curl -X POST $ADDR/v1/auth/approle/login \\\n"
               "  -H 'Content-Type: application/json' \\\n"
               "  -d '{\"role_id\":\"role&#39;1\",\"secret_id\":\"sec&amp;ret\"}'</pre>"));
  EXPECT_TRUE(contains(
      page, "<a href=\"/gui/vaults/v&lt;1&gt;/approles\"><button type=\"button\">Done</button></a>"));
  // The raw forms must be absent from the whole page, which also covers places that the matches
  // above do not reach.
  EXPECT_FALSE(contains(page, "role'1"));
  EXPECT_FALSE(contains(page, "sec&ret"));
}

}  // namespace
}  // namespace qm::web
