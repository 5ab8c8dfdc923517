/*
 * Turns a page's body markup into a complete HTML document and, through html_response, into an
 * answer with fixed headers. Page functions escape their values with html_escape or
 * percent_encode, build a body and give it to page_layout, which wraps it in the head, header and
 * footer. message_page does this for a single heading and text, and the two ready-made error pages
 * chain message_page and html_response. The theme script and the style sheet are constants
 * embedded in each document, so a page needs no separate request for them.
 */
#include "web/pages/layout.hpp"

#include <fmt/format.h>

#include "web/pages/parts.hpp"

#ifndef QM_VERSION
#error "QM_VERSION must be defined by the build"
#endif

namespace qm::web {
namespace {

// Runs in the head, before the body is drawn, so the page never flashes in the wrong palette. A
// stored theme is applied as stored; without one the colour-scheme preference decides. Storage
// failures (private mode, disabled storage) are swallowed.
constexpr std::string_view kThemeScript =
    "(function(){try{var t=localStorage.getItem('qm-theme');"
    "if(!t){t=(window.matchMedia&&window.matchMedia('(prefers-color-scheme: "
    "light)').matches)?'light':'dark';}"
    "document.documentElement.setAttribute('data-theme',t);}catch(e){}})();"
    "function qmToggleTheme(){var r=document.documentElement;"
    "var t=r.getAttribute('data-theme')==='light'?'dark':'light';"
    "r.setAttribute('data-theme',t);"
    "try{localStorage.setItem('qm-theme',t);}catch(e){}}";

// Dark is the default palette (also when data-theme is missing or unknown); light redefines every
// variable.
constexpr std::string_view kStyleSheet =
    ":root{color-scheme:dark;"
    "--bg:#0e1116;--card:#161b22;--border:#30363d;--border-soft:#21262d;--fg:#e6edf3;--muted:#7d8590;"
    "--h2:#9da7b3;--link:#58a6ff;--brand:#3fb950;--accent:#238636;--accent-hover:#2ea043;--accent-fg:#fff;"
    "--neutral:#30363d;--neutral-fg:#e6edf3;--danger:#b62324;--danger-fg:#fff;"
    "--err-bg:#3d1a1d;--err-border:#f85149;--err-fg:#ffa198;"
    "--ok-bg:#132e1a;--ok-fg:#3fb950;--ok-border:#238636;"
    "--warn-bg:#3d2a12;--warn-fg:#d29922;--warn-border:#9e6a03}"
    "[data-theme=light]{color-scheme:light;"
    "--bg:#f6f8fa;--card:#ffffff;--border:#d0d7de;--border-soft:#eaeef2;--fg:#1f2328;--muted:#59636e;"
    "--h2:#59636e;--link:#0969da;--brand:#1a7f37;--accent:#1f883d;--accent-hover:#1a7f37;--accent-fg:#fff;"
    "--neutral:#eaeef2;--neutral-fg:#1f2328;--danger:#cf222e;--danger-fg:#fff;"
    "--err-bg:#ffebe9;--err-border:#cf222e;--err-fg:#82071e;"
    "--ok-bg:#dafbe1;--ok-fg:#1a7f37;--ok-border:#1f883d;"
    "--warn-bg:#fff8c5;--warn-fg:#9a6700;--warn-border:#d4a72c}"
    "*{box-sizing:border-box}"
    "body{margin:0;font:15px/1.5 system-ui,sans-serif;background:var(--bg);color:var(--fg)}"
    "header{display:flex;align-items:center;justify-content:space-between;padding:14px 22px;"
    "background:var(--card);border-bottom:1px solid var(--border)}"
    "header .brand{font-weight:700;letter-spacing:.3px}"
    "header .brand span{color:var(--brand)}"
    "header .right{display:flex;align-items:center;gap:14px}"
    "main{max-width:880px;margin:40px auto;padding:0 22px}"
    ".card{background:var(--card);border:1px solid var(--border);border-radius:10px;padding:24px;"
    "margin-bottom:20px;overflow-x:auto}"
    "h1{font-size:22px;margin:0 0 6px}"
    "h2{font-size:16px;margin:0 0 14px;color:var(--h2)}"
    "label{display:block;margin:14px 0 6px;font-size:13px;color:var(--h2)}"
    "input,textarea,select{width:100%;padding:10px 12px;border:1px solid var(--border);border-radius:7px;"
    "background:var(--bg);color:var(--fg);font-size:14px}"
    "textarea{font-family:ui-monospace,monospace}"
    "button{margin-top:18px;padding:10px 18px;border:0;border-radius:7px;background:var(--accent);"
    "color:var(--accent-fg);font-weight:600;cursor:pointer;font-size:14px}"
    "button:hover{filter:brightness(1.08)}"
    "button.btn-neutral{background:var(--neutral);color:var(--neutral-fg)}"
    "button.btn-danger{background:var(--danger);color:var(--danger-fg)}"
    "button.link{background:none;color:var(--link);padding:0;margin:0;font-weight:400}"
    "a{color:var(--link);text-decoration:none}"
    "a:hover{text-decoration:underline}"
    ".err{background:var(--err-bg);border:1px solid var(--err-border);color:var(--err-fg);padding:10px 12px;"
    "border-radius:7px;margin-bottom:8px;font-size:14px}"
    ".muted{color:var(--muted);font-size:13px}"
    ".pill{display:inline-block;padding:2px 10px;border-radius:999px;font-size:12px;font-weight:600}"
    ".pill.ok{background:var(--ok-bg);color:var(--ok-fg);border:1px solid var(--ok-border)}"
    ".pill.warn{background:var(--warn-bg);color:var(--warn-fg);border:1px solid var(--warn-border)}"
    ".grid{display:grid;grid-template-columns:1fr 1fr;gap:14px}"
    ".kv{padding:12px 14px;background:var(--bg);border:1px solid var(--border);border-radius:8px}"
    ".kv .k{font-size:12px;color:var(--muted)}"
    ".kv .v{font-size:15px;margin-top:2px}"
    "table{width:100%;border-collapse:collapse;margin-top:10px}"
    "th{text-align:left;font-size:12px;color:var(--muted);font-weight:600;padding:8px 10px;"
    "border-bottom:1px solid var(--border)}"
    "td{padding:9px 10px;border-bottom:1px solid var(--border-soft);font-size:14px;vertical-align:middle}"
    "tr:last-child td{border-bottom:0}"
    "pre{background:var(--bg);border:1px solid var(--border);border-radius:8px;color:var(--fg)}"
    "code{background:var(--bg);border:1px solid var(--border);border-radius:4px;padding:1px "
    "5px;font-size:13px}"
    ".themetoggle{font-size:16px;line-height:1;cursor:pointer}"
    ".version{position:fixed;bottom:8px;right:12px;font-size:12px;color:var(--muted);opacity:.65}"
    ".version a{color:var(--muted)}"
    "@media (max-width:559.98px){"
    "main{margin:24px auto;padding:0 14px}"
    ".card{padding:18px}"
    ".grid{grid-template-columns:1fr}"
    "header{padding:12px 16px}"
    ".version{position:static;display:block;text-align:right;margin:18px 14px 10px;opacity:.6}}";

}  // namespace

// The replacing itself is done by append_escaped, which unseal_shares_page also calls directly, so
// both follow the same rules.
std::string html_escape(std::string_view text) {
  std::string out;
  // Escaping never shortens the text, so its size is a lower bound; the string grows further when
  // something is replaced.
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// Encode a value once: the percent sign is itself encoded, so "a b" becomes "a%20b" and a second
// pass would make it "a%2520b".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed; without the cast a byte such as C3 would be negative, and the shift
    // below would index outside kHex.
    const auto b = static_cast<unsigned char>(ch);
    // Plain range tests keep the result independent of the locale, which isalnum would not.
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += ch;
    } else {
      // The high four bits give the first digit and the low four the second: "/" is 2F and becomes
      // "%2F", so a slash in a value cannot start a new path segment. A two-byte character such as
      // C3 A9 becomes "%C3%A9".
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string page_layout(std::string_view title, std::optional<std::string_view> user, std::string_view body) {
  std::string out;
  // The 1024 bytes are for the remaining markup, the title, the user and the version. Without a
  // user the fixed pieces take under 800 bytes, so the unseal share page is built without a
  // reallocation that would leave shares in freed memory. Adding to the shell uses up this margin.
  out.reserve(kStyleSheet.size() + kThemeScript.size() + body.size() + 1024);
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  out += "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/favicon.svg\">";
  out += "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\" sizes=\"any\">";
  out += "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">";
  out += "<meta name=\"theme-color\" content=\"#238636\">";
  out += "<title>";
  out += html_escape(title);
  out += " \u00B7 Quillmere</title><script>";
  // Script and style contents go in unescaped, because HTML does not decode entities inside these
  // elements and escaped quotes would break the code.
  out += kThemeScript;
  out += "</script><style>";
  out += kStyleSheet;
  out +=
      "</style></head><body><header><div class=\"brand\">Quill<span>mere</span></div><div class=\"right\">";
  // Calls the function that the head script defines, so the button depends on that script being in
  // the same document.
  out +=
      "<button class=\"link themetoggle\" type=\"button\" onclick=\"qmToggleTheme()\" "
      "title=\"Toggle light / dark\" aria-label=\"Toggle theme\">\u25D0</button>";
  // Signing out is a form post and not a link, so merely following or prefetching an address
  // cannot end the session, and it falls under the Origin rule for posts below /gui/.
  if (user) {
    out += "<a href=\"/gui/account/password\" class=\"muted\" title=\"Account\">";
    out += html_escape(*user);
    out +=
        "</a> &nbsp;<form method=\"post\" action=\"/gui/logout\" style=\"margin:0;display:inline\">"
        "<button class=\"link\" type=\"submit\">Log out</button></form>";
  }
  out += "</div></header><main>";
  // Inserted as it is: escaping here would show the tags as text, so whoever builds the body must
  // already have escaped each value in it.
  out += body;
  // The version is joined to its neighbours as adjacent string literals at compile time, so
  // QM_VERSION must expand to a quoted string.
  out += "</main><div class=\"version\">v" QM_VERSION "</div></body></html>";
  return out;
}

std::string message_page(std::optional<std::string_view> user, std::string_view title,
                         std::string_view message) {
  const std::string body = fmt::format(
      "<div class=\"card\"><h1>{}</h1><p class=\"muted\">{}</p><a href=\"/gui/\">&larr; Back to "
      "dashboard</a></div>",
      html_escape(title), html_escape(message));
  // The title is passed on raw because page_layout escapes it for the title element; handing over
  // the escaped form would show entities in the browser tab.
  return page_layout(title, user, body);
}

http::Response html_response(std::string page, int status) {
  http::Response r;
  r.status = status;
  r.set_header("Content-Type", std::string(kHtmlContentType));
  // Pages show secret values and new tokens once: never framed by another page, never cached.
  r.set_header("X-Frame-Options", "DENY");
  // This policy restricts framing and nothing else. The inline theme script, the onclick and
  // onsubmit handlers and the style attributes rely on that: adding script-src, style-src or
  // default-src without allowing inline code would stop them working.
  r.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  r.set_header("Cache-Control", "no-store");
  // The page is taken by value and moved, so a caller that passes a temporary or moves its string
  // causes no further copy of a large or secret text.
  r.body = std::move(page);
  return r;
}

// The status is given explicitly because html_response defaults to 200. Without a user the page
// still renders, with no account link in its header.
http::Response access_denied_page(std::optional<std::string_view> user) {
  return html_response(message_page(user, "Access denied", "You do not have access to this vault."), 403);
}

// Built the same way as the access-denied page, so it carries the same framing and caching
// headers; the text and the status differ, and choosing between the two is left to the caller.
http::Response vault_not_found_page(std::optional<std::string_view> user) {
  return html_response(message_page(user, "Not found", "That vault does not exist."), 404);
}

}  // namespace qm::web
