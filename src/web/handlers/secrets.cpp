#include "web/handlers/secrets.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include "audit/audit_log.hpp"
#include "auth/guards.hpp"
#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "secrets/secrets.hpp"
#include "state/app_state.hpp"
#include "users/names.hpp"
#include "vault/vaults.hpp"
#include "web/pages/layout.hpp"
#include "web/pages/secret_pages.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {
namespace {

constexpr std::string_view kDataNotJson = "Data must be valid JSON (e.g. {\"password\":\"\u2026\"}).";
constexpr std::string_view kMaxReadsInvalid = "Max reads must be a positive number (or blank for unlimited).";

// The pages link to a secret with its path percent-encoded in the query: the view
// (/gui/vaults/<id>/secret?path=...) and, the longest, the "New version" form
// (/gui/vaults/<id>/secret/new?path=...). A browser requests such a link in one request head,
// which the server takes up to http::kRequestHeadLimit bytes (64 KiB: on HTTP/1.1 the request line
// "GET <link> HTTP/1.1" and the header section, on HTTP/2 the decoded header list, where the :path
// field counts its name, value and 32 bytes); past it the answer is 431. Besides the link the
// head carries the request line's or the :path field's framing and the fields the browser adds:
// Host, Cookie, User-Agent, the Accept and Sec- fields, and a Referer, which browsers cut to the
// origin past 4 KiB. 8 KiB are kept for those, so a link may take the other 56 KiB.
constexpr std::size_t kBrowserFieldsReserve = 8 * 1024;
constexpr std::size_t kMaxSecretLinkLength = http::kRequestHeadLimit - kBrowserFieldsReserve;  // 57,344
constexpr std::string_view kVaultsPrefix = "/gui/vaults/";
constexpr std::string_view kNewVersionQuery = "/secret/new?path=";

// The encoded path's share of kMaxSecretLinkLength in the links of vault `id` (57,279 bytes for a
// vault's 36-character id).
std::size_t max_encoded_path(std::string_view id) {
  const std::size_t prefix = kVaultsPrefix.size() + id.size() + kNewVersionQuery.size();
  return prefix < kMaxSecretLinkLength ? kMaxSecretLinkLength - prefix : 0;
}

std::string path_too_long(std::string_view id) {
  return "Path is too long: once URL-encoded it must fit in " + std::to_string(max_encoded_path(id)) +
         " bytes (ASCII letters, digits and - . _ ~ take 1 byte each, every other byte 3).";
}

// The trimmed max-reads field: nullopt inside for a blank field (no limit), else a decimal signed
// 64-bit integer of at least 1 (one leading '+' allowed). nullopt outside: refused.
std::optional<std::optional<std::int64_t>> parse_max_reads(std::string_view field) {
  const std::string text = users::trim_white_space(field);
  if (text.empty()) return std::optional<std::int64_t>{};
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  if (ec != std::errc() || ptr != end || n < 1) return std::nullopt;
  return std::optional<std::int64_t>(n);
}

// Zeroes the whole allocation of a string that held secret text (growing to capacity moves nothing).
void wipe(std::string& s) {
  s.resize(s.capacity());
  secure_zero(s.data(), s.size());
  s.clear();
}

}  // namespace

boost::asio::awaitable<http::Response> gui_new_secret_form(std::shared_ptr<AppState> state, std::string id,
                                                           std::vector<http::Header> headers,
                                                           PathParam query) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
                                      vault::VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());
  co_return html_response(
      secret_form_page(ctx->session.username, id, ctx->vault_name, std::nullopt, query.path, ""));
}

boost::asio::awaitable<http::Response> gui_show_secret(std::shared_ptr<AppState> state,
                                                       net::SocketAddress peer, std::string id,
                                                       std::vector<http::Header> headers, PathParam query) {
  auto ctx =
      co_await vault_gui_guard(*state, headers, id, vault::VaultRule::AnyRole, vault::VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());
  const std::string& path = query.path;

  // The member wrap is opened in the peek's own read transaction (the session's private key is
  // already open), so the key and the version come from one snapshot.
  auto peeked = co_await secrets::peek_secret(
      *state->db, id, path, vault::member_key_source(id, ctx->session.user_id, ctx->session.private_key));
  if (!peeked) {
    if (peeked.error().kind == AppError::Kind::PermissionDenied)
      co_return access_denied_page(ctx->session.username);
    co_return error_into_response(std::move(peeked.error()));
  }
  if (!*peeked) {
    co_await record_gui_audit(*state, peer, headers, "READ", ctx->session.user_id, id, path, 404);
    co_return html_response(
        message_page(ctx->session.username, "Secret not found", "No live version exists for that path."),
        404);
  }
  co_await record_gui_audit(*state, peer, headers, "READ", ctx->session.user_id, id, path, 200);

  const std::int64_t version = (*peeked)->version;
  std::string pretty = json::write_pretty((*peeked)->value);
  peeked->reset();
  auto versions = co_await secrets::list_secret_versions(*state->db, id, path);
  if (!versions) {
    wipe(pretty);
    co_return error_into_response(std::move(versions.error()));
  }
  auto remaining = co_await secrets::secret_reads_remaining(*state->db, id, path);
  if (!remaining) {
    wipe(pretty);
    co_return error_into_response(std::move(remaining.error()));
  }
  std::string page =
      secret_page(ctx->session.username, id, ctx->vault_name, path, version, pretty, *versions, *remaining);
  wipe(pretty);
  co_return html_response(std::move(page));
}

boost::asio::awaitable<http::Response> gui_write_secret(std::shared_ptr<AppState> state,
                                                        net::SocketAddress peer, std::string id,
                                                        std::vector<http::Header> headers, SecretForm form) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
                                      vault::VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());
  auto refuse = [&](std::string_view message) {
    return html_response(
        secret_form_page(ctx->session.username, id, ctx->vault_name, message, form.path, form.data), 400);
  };

  std::string data_text = users::trim_white_space(form.data);
  auto value = json::parse(data_text);
  wipe(data_text);
  if (!value) co_return refuse(kDataNotJson);
  auto max_reads = parse_max_reads(form.max_reads);
  if (!max_reads) co_return refuse(kMaxReadsInvalid);
  // A path its own links could not request is refused before anything is stored.
  const std::string trimmed = secrets::stored_secret_path(form.path);
  const std::string encoded = percent_encode(trimmed);
  if (encoded.size() > max_encoded_path(id)) co_return refuse(path_too_long(id));

  AppResult<std::int64_t> written;
  {
    // The member wrap is opened inside the store's write transaction, so a rotation commits either
    // before it (the version is sealed under the new key) or after the insert (and re-encrypts it).
    auto master_key = co_await auth::require_master_key(*state);
    if (!master_key) co_return error_into_response(std::move(master_key.error()));
    written = co_await secrets::write_secret(
        *state->db, id, form.path, *value, *max_reads, ctx->session.user_id,
        vault::member_key_source(id, ctx->session.user_id, ctx->session.private_key), *master_key);
  }  // the master key copy is zeroed here
  if (!written) {
    if (written.error().kind == AppError::Kind::PermissionDenied)
      co_return access_denied_page(ctx->session.username);
    if (written.error().kind == AppError::Kind::BadRequest) co_return refuse(written.error().text);
    co_return error_into_response(std::move(written.error()));
  }
  co_await record_gui_audit(*state, peer, headers, "WRITE", ctx->session.user_id, id, trimmed, 200);
  co_return see_other("/gui/vaults/" + id + "/secret?path=" + encoded);
}

boost::asio::awaitable<http::Response> gui_delete_secret(std::shared_ptr<AppState> state,
                                                         net::SocketAddress peer, std::string id,
                                                         std::vector<http::Header> headers, PathParam form) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
                                      vault::VaultLookup::Skip);
  if (!ctx) co_return std::move(ctx.error());
  auto deleted = co_await secrets::delete_secret_path(*state->db, id, form.path);
  if (!deleted) co_return error_into_response(std::move(deleted.error()));
  co_await record_gui_audit(*state, peer, headers, "DELETE", ctx->session.user_id, id,
                            users::trim_white_space(form.path), 200);
  co_return see_other("/gui/vaults/" + id);
}

}  // namespace qm::web
