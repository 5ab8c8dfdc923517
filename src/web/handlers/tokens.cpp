/*
 * Lists, mints and revokes the API tokens of one vault for its editors and admins. Each handler
 * first passes the vault guard, whose context supplies the user and, for minting, the private key
 * that opens the vault key. Listing and refused minting share one renderer, so a refusal shows the
 * current list with a message above status 400. Minting checks the lifetime before it asks for the
 * master key, then hands the stored fields and the key source to the token store.
 */
#include "web/handlers/tokens.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "auth/guards.hpp"
#include "error/app_error.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "tokens/tokens.hpp"
#include "users/names.hpp"
#include "vault/vaults.hpp"
#include "web/pages/layout.hpp"
#include "web/pages/token_pages.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {

namespace {

constexpr std::string_view kTtlRefused = "TTL must be a positive number of hours.";

// A signed 64-bit decimal integer: an optional "+" or "-", then one or more ASCII digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // The sign is taken off first and the digits are read as an unsigned magnitude, because the most
  // negative value has a magnitude one larger than the positive maximum.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars would stop quietly at a stray character, so "12h" is refused here; a second sign,
  // as in "+-5", fails the same way.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // With only digits left, the error that remains is a number too large for 64 unsigned bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The magnitude 9223372036854775808 is accepted only with a minus sign, and is returned as the
  // minimum directly because it does not fit the signed cast and negation used for the others.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

// The tokens page with the vault's current list and an optional error line.
boost::asio::awaitable<http::Response> render_tokens(AppState& state, const VaultContext& ctx,
                                                     std::string_view id,
                                                     std::optional<std::string_view> error, int status) {
  // The list is read on each call, and a failed read replaces the page, even one that was to show
  // a refusal.
  auto rows = co_await tokens::list_vault_tokens(*state.db, id);
  if (!rows) co_return error_into_response(std::move(rows.error()));
  co_return html_response(tokens_page(ctx.session.username, id, ctx.vault_name, *rows, true, error), status);
}

}  // namespace

boost::asio::awaitable<http::Response> gui_tokens(std::shared_ptr<AppState> state, std::string id,
                                                  std::vector<http::Header> headers) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
                                      vault::VaultLookup::MustExist);
  // The guard's error is already a finished response, so it is returned unchanged.
  if (!ctx) co_return std::move(ctx.error());
  co_return co_await render_tokens(*state, *ctx, id, std::nullopt, 200);
}

boost::asio::awaitable<http::Response> gui_create_token(std::shared_ptr<AppState> state, std::string id,
                                                        std::vector<http::Header> headers, TokenForm form) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
                                      vault::VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());

  std::vector<std::string> paths = split_lines(form.allowed_paths);
  std::vector<std::string> ips = split_lines(form.allowed_ips);

  // Stays empty for a blank field, which passes no lifetime to the token store.
  std::optional<std::int64_t> ttl_seconds;
  const std::string hours_text = users::trim_white_space(form.ttl_hours);
  if (!hours_text.empty()) {
    auto hours = parse_i64(hours_text);
    if (!hours || *hours < 1) co_return co_await render_tokens(*state, *ctx, id, kTtlRefused, 400);
    // Checked by division before multiplying, since signed overflow is undefined: 2562047788015215
    // hours still fits as seconds, one hour more does not.
    if (*hours > std::numeric_limits<std::int64_t>::max() / 3600)
      co_return co_await render_tokens(*state, *ctx, id, tokens::kLifetimeOutOfRange, 400);
    ttl_seconds = *hours * 3600;
  }
  const bool writable = users::trim_white_space(form.access) != "ro";

  // Fetched only after the lifetime checks, so a refused TTL never needs the key.
  auto master_key = co_await auth::require_master_key(*state);
  if (!master_key) co_return error_into_response(std::move(master_key.error()));

  tokens::NewApiToken token;
  token.vault_id = id;
  token.display_name = form.display_name;
  token.allowed_paths = std::move(paths);
  token.allowed_ips = std::move(ips);
  token.ttl_seconds = ttl_seconds;
  token.writable = writable;
  token.created_by = ctx->session.user_id;
  // The member wrap is opened inside the minting transaction, so the token always wraps the vault's
  // key of the moment it is stored.
  auto text = co_await tokens::create_api_token(
      *state->db, *master_key, std::move(token),
      vault::member_key_source(id, ctx->session.user_id, ctx->session.private_key));
  // The guard has already accepted the role, but the member's wrap is opened only during minting,
  // so a PermissionDenied can still arise here. A BadRequest returns to the list with the store's
  // own message.
  if (!text) {
    switch (text.error().kind) {
      case AppError::Kind::BadRequest:
        co_return co_await render_tokens(*state, *ctx, id, text.error().text, 400);
      case AppError::Kind::PermissionDenied:
        co_return access_denied_page(ctx->session.username);
      default:
        co_return error_into_response(std::move(text.error()));
    }
  }
  // Answered as a page, not a redirect, because the token text is at hand only in this result.
  co_return html_response(token_created_page(ctx->session.username, id, *text));
}

boost::asio::awaitable<http::Response> gui_revoke_token(std::shared_ptr<AppState> state,
                                                        std::pair<std::string, std::string> ids,
                                                        std::vector<http::Header> headers) {
  const std::string& id = ids.first;
  // The vault name is not needed for a redirect, so the lookup is skipped and the role check alone
  // decides.
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
                                      vault::VaultLookup::Skip);
  if (!ctx) co_return std::move(ctx.error());
  auto done = co_await tokens::revoke_token(*state->db, id, ids.second);
  if (!done) co_return error_into_response(std::move(done.error()));
  co_return see_other("/gui/vaults/" + id + "/tokens");
}

}  // namespace qm::web
