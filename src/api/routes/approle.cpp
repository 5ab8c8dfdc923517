#include "api/routes/approle.hpp"

#include <optional>
#include <utility>

#include "approle/approle.hpp"
#include "error/app_error.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/json/json.hpp"
#include "state/app_state.hpp"
#include "users/names.hpp"

namespace qm::api {

namespace {

// The login answer. json::Object keeps its members in ascending key order, which is the order this
// answer is written in at both levels.
std::string login_answer(const approle::LoginResult& result) {
  json::Object auth;
  auth.emplace("accessor", "");
  auth.emplace("client_token", result.client_token);
  auth.emplace("lease_duration", result.token_ttl.value_or(0));
  auth.emplace("policies", json::string_array(result.policies));
  auth.emplace("renewable", result.token_ttl.has_value());
  auth.emplace("token_policies", json::string_array(result.policies));

  json::Object top;
  top.emplace("auth", json::Value(std::move(auth)));
  top.emplace("data", nullptr);
  top.emplace("lease_duration", 0);
  top.emplace("lease_id", "");
  top.emplace("renewable", false);
  top.emplace("request_id", codec::uuid_v4());
  top.emplace("warnings", nullptr);
  top.emplace("wrap_info", nullptr);
  return json::write(json::Value(std::move(top)));
}

}  // namespace

boost::asio::awaitable<http::Response> approle_login_handler(std::shared_ptr<AppState> state,
                                                             LoginBody body) {
  // The copy zeroes itself when it goes out of scope, on every path.
  std::optional<Key> master_key = co_await get_master_key(*state);
  if (!master_key) co_return error_into_response(AppError::sealed());

  auto result =
      co_await approle::approle_login(*state->db, *master_key, users::trim_white_space(body.role_id),
                                      users::trim_white_space(body.secret_id));
  master_key.reset();
  if (!result) co_return error_into_response(std::move(result.error()));

  http::Response r;
  r.status = 200;
  r.set_header("content-type", "application/json");
  r.body = login_answer(*result);
  co_return r;
}

}  // namespace qm::api
