// The page shell: exact markup around the page body, the two encoders, the message pages and the
// behaviour of the inline theme script (run in node with a stubbed browser, when node is present).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "web/pages/layout.hpp"

namespace qm::web {
namespace {

// A document cut at its inline script and style, which are checked apart from the fixed markup.
struct Parts {
  std::string head;    // up to and including "<script>"
  std::string script;  // the script text
  std::string style;   // the style sheet text
  std::string rest;    // from "</style>" to the end
};

// Expects the script element to be followed at once by the style element, as the joint marker
// shows. If a marker is absent, the failure is recorded and empty parts are returned, because
// substr with npos as its start would throw.
Parts split(const std::string& doc) {
  Parts p;
  const auto s = doc.find("<script>");
  const auto se = doc.find("</script><style>");
  const auto st = doc.find("</style>");
  EXPECT_NE(s, std::string::npos);
  EXPECT_NE(se, std::string::npos);
  EXPECT_NE(st, std::string::npos);
  if (s == std::string::npos || se == std::string::npos || st == std::string::npos) return p;
  // 8 is the length of `<script>`, and 16 below is that of `</script><style>`. The head keeps its
  // opening tag and the rest keeps `</style>`, matching head_with_title and rest_with.
  p.head = doc.substr(0, s + 8);
  p.script = doc.substr(s + 8, se - s - 8);
  p.style = doc.substr(se + 16, st - se - 16);
  p.rest = doc.substr(st);
  return p;
}

// Adds the site name behind the title, so tests pass only the page's own title, already escaped.
std::string head_with_title(const std::string& escaped_title) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/favicon.svg\">"
         "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\" sizes=\"any\">"
         "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">"
         "<meta name=\"theme-color\" content=\"#238636\"><title>" +
         escaped_title + " \u00B7 Quillmere</title><script>";
}

// Shown with and without a signed-in user. It calls qmToggleTheme, the function that the inline
// script has to define.
const std::string kToggle =
    "<button class=\"link themetoggle\" type=\"button\" onclick=\"qmToggleTheme()\" title=\"Toggle light / "
    "dark\" "
    "aria-label=\"Toggle theme\">\u25D0</button>";

// The account markup is empty for a page without a user. The version text is part of the
// comparison, so raising the version means changing it here.
std::string rest_with(const std::string& account, const std::string& body) {
  return "</style></head><body><header><div class=\"brand\">Quill<span>mere</span></div><div "
         "class=\"right\">" +
         kToggle + account + "</div></header><main>" + body +
         "</main><div class=\"version\">v0.1.8</div></body></html>";
}

TEST(HtmlEscape, ReplacesTheFiveCharactersAndNothingElse) {
  // `&amp;` becoming `&amp;amp;` shows that escaping is not idempotent: a value must pass through
  // it exactly once. Text outside ASCII stays as it is, and the case with a zero byte has an
  // explicit length because the literal would otherwise end after `a`.
  const struct {
    std::string in, out;
  } cases[] = {
      {"<'>&\"", "&lt;&#39;&gt;&amp;&quot;"},
      {"", ""},
      {"plain text", "plain text"},
      {"\u00E9\u2014\u65E5\xF0\x9F\x94\x91", "\u00E9\u2014\u65E5\xF0\x9F\x94\x91"},
      {"&amp;", "&amp;amp;"},
      {"a<script>alert('x')</script>", "a&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

// Works on bytes, not characters: one accented letter becomes %C3%A9. A space becomes %20 and not
// a plus sign, and hex digits are upper case. 0xFF is included because char may be signed, and a
// careless conversion would print more than two digits.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"\u00E9", "%C3%A9"},
      {"+%?&=#", "%2B%25%3F%26%3D%23"},
      {"\n\x7F\xFF", "%0A%7F%FF"},
      {std::string("\0", 1), "%00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(PageLayout, WithoutUserShowsOnlyTheToggle) {
  // The title is escaped by the layout, but the body goes in as finished markup. Pages therefore
  // have to escape their values before they pass the body on.
  const Parts p = split(page_layout("a&b", std::nullopt, "<p>body</p>"));
  EXPECT_EQ(p.head, head_with_title("a&amp;b"));
  EXPECT_EQ(p.rest, rest_with("", "<p>body</p>"));
}

TEST(PageLayout, WithUserShowsEscapedAccountLinkAndLogoutForm) {
  const Parts p = split(page_layout("Users", "<x>", "<b>already markup</b>"));
  EXPECT_EQ(p.head, head_with_title("Users"));
  EXPECT_EQ(p.rest,
            rest_with("<a href=\"/gui/account/password\" class=\"muted\" title=\"Account\">&lt;x&gt;</a> "
                      "&nbsp;<form method=\"post\" action=\"/gui/logout\" style=\"margin:0;display:inline\">"
                      "<button class=\"link\" type=\"submit\">Log out</button></form>",
                      "<b>already markup</b>"));
}

TEST(PageLayout, StyleSheetHasBothPalettesAndNoMarkupBreakers) {
  const Parts p = split(page_layout("t", std::nullopt, ""));
  // The dark palette is the default on the root element, and the light one applies only when the
  // data-theme attribute is light.
  EXPECT_NE(p.style.find(":root{color-scheme:dark;--bg:#0e1116;"), std::string::npos);
  EXPECT_NE(p.style.find("[data-theme=light]{color-scheme:light;--bg:#f6f8fa;"), std::string::npos);
  // The closing brace in both patterns makes this border colour the last entry of its palette, so
  // a palette cut short is noticed.
  EXPECT_NE(p.style.find("--warn-border:#9e6a03}"), std::string::npos);
  EXPECT_NE(p.style.find("--warn-border:#d4a72c}"), std::string::npos);
  // Inline text must not be able to end its element early.
  EXPECT_EQ(p.style.find('<'), std::string::npos);
  // This also rules out a less-than comparison in the script, even where it would be harmless.
  EXPECT_EQ(p.script.find('<'), std::string::npos);
}

// The title is used twice, in the title element and in the heading, and is escaped in both. The
// message is treated as plain text, unlike the body handed to page_layout.
TEST(MessagePage, EscapesTitleAndMessageInCard) {
  const Parts p = split(message_page("me", "a&b", "<m>"));
  EXPECT_EQ(p.head, head_with_title("a&amp;b"));
  EXPECT_EQ(p.rest,
            rest_with("<a href=\"/gui/account/password\" class=\"muted\" title=\"Account\">me</a> "
                      "&nbsp;<form method=\"post\" action=\"/gui/logout\" style=\"margin:0;display:inline\">"
                      "<button class=\"link\" type=\"submit\">Log out</button></form>",
                      "<div class=\"card\"><h1>a&amp;b</h1><p class=\"muted\">&lt;m&gt;</p>"
                      "<a href=\"/gui/\">&larr; Back to dashboard</a></div>"));
}

TEST(ErrorPages, StatusContentTypeAndMessage) {
  // The two pages differ in whether a user is given, which the last two checks of the test depend
  // on.
  const struct {
    http::Response r;
    int status;
    std::string title, message;
  } cases[] = {
      {access_denied_page("bob"), 403, "Access denied", "You do not have access to this vault."},
      {vault_not_found_page(std::nullopt), 404, "Not found", "That vault does not exist."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status);
    ASSERT_EQ(c.r.headers.size(), 4u);
    EXPECT_EQ(c.r.headers[0].name, "Content-Type");
    EXPECT_EQ(c.r.headers[0].value, "text/html; charset=utf-8");
    // Left open at the end, because the link back to the dashboard follows the message inside the
    // card.
    const std::string card =
        "<div class=\"card\"><h1>" + c.title + "</h1><p class=\"muted\">" + c.message + "</p>";
    EXPECT_NE(c.r.body.find(card), std::string::npos) << c.r.body;
    EXPECT_EQ(c.r.body.find("<title>" + c.title + " \u00B7 Quillmere</title>") != std::string::npos, true);
  }
  // A given user appears in the header; without one the page still renders, but has no logout
  // form.
  EXPECT_NE(access_denied_page("bob").body.find(">bob</a>"), std::string::npos);
  EXPECT_EQ(vault_not_found_page(std::nullopt).body.find("Log out"), std::string::npos);
}

TEST(HtmlResponse, DefaultsTo200WithTheTypeAndNoFramingOrCaching) {
  const http::Response r = html_response("<p>x</p>");
  EXPECT_EQ(r.status, 200);
  // The order matters to the loop below. The two framing headers say the same thing to browsers
  // that know one or the other, and no-store keeps pages out of caches, which suits pages that
  // show a secret only once.
  const std::vector<http::Header> expected = {{"Content-Type", "text/html; charset=utf-8"},
                                              {"X-Frame-Options", "DENY"},
                                              {"Content-Security-Policy", "frame-ancestors 'none'"},
                                              {"Cache-Control", "no-store"}};
  ASSERT_EQ(r.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.headers[i].name, expected[i].name);
    EXPECT_EQ(r.headers[i].value, expected[i].value);
  }
  EXPECT_EQ(r.body, "<p>x</p>");
  // The status is the optional second argument, and an empty body is accepted.
  EXPECT_EQ(html_response("", 429).status, 429);
}

// Runs the inline theme script in node against a stubbed document, local storage and media query,
// and prints what the page would see. Skipped where node is not installed.
TEST(ThemeScript, AppliesStoredOrPreferredThemeAndToggles) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not available";
  const std::string script = split(page_layout("t", std::nullopt, "")).script;
  // The process id in the name keeps test processes that run at the same time from sharing a
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qm_theme_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto page_js = dir / "page.js";
  const auto driver_js = dir / "driver.js";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(page_js) << script;
  // Each run() call gets a fresh context and reports three states: the theme after loading, then
  // theme and stored value after each of two toggles. Its arguments are the stored theme, the
  // light preference, whether matchMedia exists and whether storage throws. `unset` and `-` stand
  // for a missing attribute and a missing stored value.
  std::ofstream(driver_js) << R"JS(
const vm = require('vm');
const fs = require('fs');
const src = fs.readFileSync(process.argv[2], 'utf8');
function run(stored, prefersLight, hasMatchMedia, storageThrows) {
  const attrs = {};
  const store = {};
  if (stored !== null) store['qm-theme'] = stored;
  const localStorage = {
    getItem(k) { if (storageThrows) throw new Error('denied'); return k in store ? store[k] : null; },
    setItem(k, v) { if (storageThrows) throw new Error('denied'); store[k] = String(v); },
  };
  const window = {};
  if (hasMatchMedia) window.matchMedia = (q) => ({ matches: q === '(prefers-color-scheme: light)' && prefersLight });
  const document = { documentElement: {
    setAttribute(k, v) { attrs[k] = v; }, getAttribute(k) { return k in attrs ? attrs[k] : null; } } };
  const ctx = { window, document, localStorage };
  vm.createContext(ctx);
  vm.runInContext(src, ctx);
  const seen = [attrs['data-theme'] === undefined ? 'unset' : attrs['data-theme']];
  ctx.qmToggleTheme(); seen.push(attrs['data-theme'] + '/' + (store['qm-theme'] || '-'));
  ctx.qmToggleTheme(); seen.push(attrs['data-theme'] + '/' + (store['qm-theme'] || '-'));
  return seen.join(' ');
}
console.log([
  run(null, true, true, false),
  run(null, false, true, false),
  run(null, true, false, false),
  run('dark', true, true, false),
  run('sepia', true, true, false),
  run(null, true, true, true),
].join('\n'));
)JS";
  // The driver comes first, so the page's script is process.argv[2].
  const std::string cmd = "node " + driver_js.string() + " " + page_js.string();
  std::string out;
  // If the pipe cannot be opened, the output stays empty and the final comparison fails.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    // pclose waits for node to end, so the directory can be removed afterwards. An uncaught error
    // in the script gives a nonzero status here.
    EXPECT_EQ(::pclose(f), 0);
  }
  std::filesystem::remove_all(dir);
  // One line per run() call, in the same order. In the first, the page starts light, the first
  // toggle sets and stores dark, and the second goes back to light. As the sepia and unset lines
  // show, a toggle from a theme other than light leads to light.
  EXPECT_EQ(out,
            "light dark/dark light/light\n"  // no stored theme, prefers light
            "dark light/light dark/dark\n"   // no stored theme, prefers dark or nothing
            "dark light/light dark/dark\n"   // no media query support
            "dark light/light dark/dark\n"   // stored value wins over the preference
            "sepia light/light dark/dark\n"  // a stored value is applied unchecked
            "unset light/- dark/-\n");       // storage unavailable: attribute unset, toggle still works
}

}  // namespace
}  // namespace qm::web
