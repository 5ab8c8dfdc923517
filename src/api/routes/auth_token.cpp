/*
 * Answers a token holder's requests about that same token. Every handler first takes the token
 * text from the headers and returns the error at once if that fails, so no database call is made
 * without one; later steps likewise stop at the first error. State and headers are taken by value,
 * which keeps them alive in the coroutine frame across each co_await. The two helpers give lookup
 * and renewal the same view of an expiry.
 */
#include "api/routes/auth_token.hpp"

#include <utility>

#include "api/envelope.hpp"
#include "crypto/hash.hpp"
#include "error/app_error.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "tokens/tokens.hpp"

namespace qm::api {

namespace {

// JSON null stands for a token without an expiry.
json::Value expire_time(const std::optional<UtcTime>& expires_at) {
  if (!expires_at) return json::Value();
  return json::Value(expires_at->stored_form());
}

// Counted from the clock at the time of the call, so 90 seconds before expiry it gives 90. A token
// without an expiry gives 0 as well; its null expire_time marks that case.
std::int64_t ttl_now(const std::optional<UtcTime>& expires_at) {
  if (!expires_at) return 0;
  return tokens::seconds_until(UtcTime::now(), *expires_at);
}

}  // namespace

boost::asio::awaitable<http::Response> lookup_self(std::shared_ptr<AppState> state,
                                                   std::vector<http::Header> headers) {
  auto text = tokens::token_from_header(headers);
  if (!text) co_return error_into_response(std::move(text.error()));
  auto info = co_await tokens::find_token_by_hash(*state->db, *text);
  if (!info) co_return error_into_response(std::move(info.error()));

  json::Object meta;
  meta.emplace("allowed_ips", json::string_array(info->allowed_ips));
  meta.emplace("vault_id", json::Value(info->vault_id));
  json::Object data;
  // The same info->id fills both accessor and id; the token text is not echoed.
  data.emplace("accessor", json::Value(info->id));
  data.emplace("creation_time", json::Value(info->created_at));
  data.emplace("display_name", info->display_name ? json::Value(*info->display_name) : json::Value());
  data.emplace("expire_time", expire_time(info->expires_at));
  data.emplace("id", json::Value(info->id));
  data.emplace("meta", json::Value(std::move(meta)));
  data.emplace("policies", json::string_array(info->allowed_paths));
  data.emplace("renewable", json::Value(info->renewable));
  data.emplace("ttl", json::Value(static_cast<long long>(ttl_now(info->expires_at))));
  co_return write_api_response(new_api_response(json::Value(std::move(data))));
}

boost::asio::awaitable<http::Response> revoke_self(std::shared_ptr<AppState> state,
                                                   std::vector<http::Header> headers) {
  auto text = tokens::token_from_header(headers);
  if (!text) co_return error_into_response(std::move(text.error()));
  auto changed = co_await tokens::revoke_token_by_hash(*state->db, crypto::sha256_hex(*text));
  // The result has two layers: an error means the call itself failed, while a false value means no
  // row was changed, which becomes a 403.
  if (!changed) co_return error_into_response(std::move(changed.error()));
  if (!*changed) co_return error_into_response(AppError::permission_denied());
  http::Response r;
  r.status = 204;
  co_return r;
}

boost::asio::awaitable<http::Response> renew_self(std::shared_ptr<AppState> state,
                                                  std::vector<http::Header> headers,
                                                  std::optional<RenewBody> body) {
  auto text = tokens::token_from_header(headers);
  if (!text) co_return error_into_response(std::move(text.error()));
  // A missing body and a body without increment both end as nullopt, which leaves the choice of
  // period to renew_token.
  const std::optional<std::int64_t> increment = body ? body->increment : std::nullopt;
  auto renewed = co_await tokens::renew_token(*state->db, crypto::sha256_hex(*text), increment);
  if (!renewed) co_return error_into_response(std::move(renewed.error()));
  auto info = co_await tokens::find_token_by_hash(*state->db, *text);
  if (!info) co_return error_into_response(std::move(info.error()));

  json::Object data;
  data.emplace("expire_time", expire_time(info->expires_at));
  data.emplace("renewable", json::Value(info->renewable));
  data.emplace("ttl", json::Value(static_cast<long long>(ttl_now(info->expires_at))));
  co_return write_api_response(new_api_response(json::Value(std::move(data))));
}

}  // namespace qm::api
