// The two secret page functions: escaping of every inserted value, the percent-encoded path in
// links, the optional pieces, and the markup the browser relies on.
#include "web/pages/secret_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::web {
namespace {

// Matches an exact, case-sensitive run of characters, so expected fragments must repeat the page's
// spacing and attribute order.
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

constexpr std::string_view kId = "11111111-1111-4111-8111-111111111111";

// Each argument carries different markup characters, so a fragment found in the page shows which
// value was escaped and where it landed. The arguments run user, vault id, vault name, error, path
// and secret value.
TEST(SecretPages, FormEscapesTypedValuesAndNeverPrefillsMaxReads) {
  const std::string page =
      secret_form_page("<u>", kId, "v&1", "bad \"input\"", "a\"><script>", "</textarea><b>");
  EXPECT_TRUE(contains(page, "<title>Add secret \u00b7 Quillmere</title>"));
  EXPECT_TRUE(contains(page, "<p><a href=\"/gui/vaults/" + std::string(kId) + "\">&larr; v&amp;1</a></p>"));
  EXPECT_TRUE(contains(page, "<div class=\"err\">bad &quot;input&quot;</div>"));
  EXPECT_TRUE(
      contains(page, "<form method=\"post\" action=\"/gui/vaults/" + std::string(kId) + "/secret\">"));
  EXPECT_TRUE(contains(page, "value=\"a&quot;&gt;&lt;script&gt;\" required>"));
  EXPECT_TRUE(contains(page, "required>&lt;/textarea&gt;&lt;b&gt;</textarea>"));
  // The fragment runs to the closing bracket, so a value attribute added to this input would break
  // the match.
  EXPECT_TRUE(
      contains(page, "<input name=\"max_reads\" type=\"number\" min=\"1\" placeholder=\"unlimited\">"));
  // The checks above only prove that an escaped copy exists. These three prove that no raw copy
  // was also written somewhere else in the page.
  EXPECT_FALSE(contains(page, "\"><script>"));
  EXPECT_FALSE(contains(page, "</textarea><b>"));
  EXPECT_FALSE(contains(page, "<u>"));
  // Without an error the whole box is left out, rather than rendered empty.
  EXPECT_FALSE(contains(secret_form_page("u", kId, "v", std::nullopt, "", ""), "class=\"err\""));
}

TEST(SecretPages, ViewEscapesValueAndPathAndEncodesThePathInLinks) {
  // The last field marks a version as deleted. Version 2 also has markup in its timestamp, to show
  // that even this column is escaped.
  const std::vector<storage::SecretVersionRow> versions = {{3, "2026-01-02 03:04:05", false},
                                                           {2, "<t>", true}};
  const std::string page =
      secret_page("user", kId, "ops", "a b/<c>", 3, "{\n  \"k\": \"</pre><i>\"\n}", versions, std::nullopt);
  EXPECT_TRUE(contains(page, "<title>a b/&lt;c&gt; \u00b7 Quillmere</title>"));
  EXPECT_TRUE(contains(page, "<h1>a b/&lt;c&gt;</h1><h2>Current value (v3)</h2>"));
  // Line breaks and indentation of the value must reach the pre element untouched; only the markup
  // characters change.
  EXPECT_TRUE(contains(page, ">{\n  &quot;k&quot;: &quot;&lt;/pre&gt;&lt;i&gt;&quot;\n}</pre>"));
  // In a query string the path is percent-encoded, slash included: "a b/<c>" becomes
  // a%20b%2F%3Cc%3E.
  EXPECT_TRUE(
      contains(page, "href=\"/gui/vaults/" + std::string(kId) + "/secret/new?path=a%20b%2F%3Cc%3E\""));
  // The same path in a form field is only HTML-escaped, because the browser encodes form values
  // itself when submitting; encoding it here too would send a doubly encoded path.
  EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"path\" value=\"a b/&lt;c&gt;\">"));
  EXPECT_TRUE(contains(page, "onsubmit=\"return confirm('Delete this secret and all its versions?');\""));
  // One unbroken fragment from the first row to the end of the table fixes the row order as given
  // and shows that nothing follows the last version.
  EXPECT_TRUE(
      contains(page,
               "<tr><td>v3</td><td class=\"muted\">2026-01-02 03:04:05</td><td><span class=\"pill ok\">live"
               "</span></td></tr><tr><td>v2</td><td class=\"muted\">&lt;t&gt;</td><td><span class=\"pill "
               "warn\">deleted</span></td></tr></table>"));
  // An absent read limit (nullopt) shows no pill at all, unlike the limit of 0 below.
  EXPECT_FALSE(contains(page, "single-use"));
  EXPECT_FALSE(contains(page, "</pre><i>"));

  // Zero remaining reads is a real value, not "no limit", so a plain truth test on the number
  // would wrongly hide the pill. The empty version list leaves just the header row in the table.
  const std::string limited = secret_page("user", kId, "ops", "p", 1, "1", {}, 0);
  EXPECT_TRUE(contains(
      limited, "<span class=\"pill warn\">single-use</span> <span class=\"muted\">0 read(s) remaining"));
  EXPECT_TRUE(contains(limited, "<tr><th>Version</th><th>Created</th><th>State</th></tr></table>"));
}

}  // namespace
}  // namespace qm::web
