/*
 * Renders the add-secret form and the view of a stored secret, each as a body string that
 * page_layout wraps into the full document. The view treats its body as sensitive: it sizes the
 * buffer up front, appends the clear value in place, has page_layout build the document, and then
 * wipes the buffer. That order matters, since a growing buffer would leave a copy behind and an
 * early wipe would blank the page.
 */
#include "web/pages/secret_pages.hpp"

#include <fmt/format.h>

#include "platform/core/secure.hpp"
#include "web/pages/layout.hpp"
#include "web/pages/parts.hpp"

namespace qm::web {
namespace {

constexpr std::string_view kPreStyle =
    "background:var(--bg);border:1px solid var(--border);border-radius:8px;padding:14px;overflow:auto;"
    "color:var(--fg)";

}  // namespace

std::string secret_form_page(std::string_view username, std::string_view vault_id,
                             std::string_view vault_name, std::optional<std::string_view> error,
                             std::string_view path, std::string_view data) {
  // fmt reads doubled braces as literal ones, so the placeholder shows a plain JSON object; its
  // attribute uses single quotes because the JSON holds double ones. Escaping data keeps a closing
  // textarea tag inside it from ending the field.
  const std::string body = fmt::format(
      "{}<div class=\"card\"><h1>Add secret</h1>{}<form method=\"post\" action=\"/gui/vaults/{}/secret\">"
      "<label>Path</label><input name=\"path\" placeholder=\"db/postgres/password\" value=\"{}\" required>"
      "<label>Data (JSON object)</label><textarea name=\"data\" rows=\"6\" style=\"{}\" "
      "placeholder='{{\"password\": \"h1dd3n\"}}' required>{}</textarea>"
      "<label>Max reads (blank = unlimited; 1 = single-use, burns after one read)</label>"
      "<input name=\"max_reads\" type=\"number\" min=\"1\" placeholder=\"unlimited\">"
      "<button type=\"submit\">Save secret</button></form></div>",
      vault_back_link(vault_id, vault_name), error_line(error), html_escape(vault_id), html_escape(path),
      kTextAreaStyle, html_escape(data));
  return page_layout("Add secret", username, body);
}

std::string secret_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                        std::string_view path, std::int64_t version, std::string_view value,
                        std::span<const storage::SecretVersionRow> versions,
                        std::optional<std::int64_t> reads_remaining) {
  const std::string id = html_escape(vault_id);
  const std::string escaped_path = html_escape(path);
  // The link needs percent-encoding, because a raw & or # in the path would end the query
  // parameter; the hidden delete field takes the HTML-escaped form.
  const std::string query_path = percent_encode(path);

  // The value is escaped straight into a buffer reserved for it, so no reallocation leaves a copy
  // of it behind; the buffer is wiped once the document has been built.
  std::string body;
  // Six bytes per value byte covers the longest entity, so a 100-byte value reserves 600. The
  // escaped path is used twice, the encoded one once and the id three times; further markup has to
  // be added to this sum.
  body.reserve(value.size() * 6 + escaped_path.size() * 2 + query_path.size() + id.size() * 3 +
               vault_name.size() * 6 + versions.size() * 192 + 2048);
  // Takes the raw vault_id, as vault_back_link escapes it itself; passing id would escape it
  // twice.
  body += vault_back_link(vault_id, vault_name);
  body += fmt::format("<div class=\"card\"><h1>{}</h1>", escaped_path);
  if (reads_remaining) {
    body += fmt::format(
        "<p>{} <span class=\"muted\">{} read(s) remaining over the API \u2014 the next API fetch consumes "
        "it. "
        "Viewing here does not.</span></p>",
        pill(false, "single-use"), *reads_remaining);
  }
  body += fmt::format("<h2>Current value (v{})</h2><pre style=\"{}\">", version, kPreStyle);
  // Passing the value through fmt::format instead would leave a temporary copy in freed memory.
  append_escaped(body, value);
  body += fmt::format(
      "</pre><div style=\"display:flex;gap:10px\">"
      "<a href=\"/gui/vaults/{0}/secret/new?path={1}\"><button type=\"button\">New version</button></a>"
      "<form method=\"post\" action=\"/gui/vaults/{0}/secret/delete\" style=\"margin:0\" "
      "onsubmit=\"return confirm('Delete this secret and all its versions?');\">"
      "<input type=\"hidden\" name=\"path\" value=\"{2}\">"
      "<button type=\"submit\" class=\"btn-danger\">Delete secret</button></form></div></div>",
      id, query_path, escaped_path);
  body +=
      "<div class=\"card\"><h2>Versions</h2><table><tr><th>Version</th><th>Created</th><th>State</th></tr>";
  for (const auto& v : versions) {
    body += fmt::format("<tr><td>v{}</td><td class=\"muted\">{}</td><td>{}</td></tr>", v.version,
                        html_escape(v.created_at), v.deleted ? pill(false, "deleted") : pill(true, "live"));
  }
  body += "</table></div>";
  std::string page = page_layout(path, username, body);
  // Growing to the existing capacity does not reallocate, and it lets the wipe reach the whole
  // allocation rather than just the bytes in use.
  body.resize(body.capacity());
  secure_zero(body.data(), body.size());
  return page;
}

}  // namespace qm::web
