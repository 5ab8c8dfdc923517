#include "api/routes/sys.hpp"

#include <string>
#include <utility>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "platform/json/json.hpp"
#include "seal/init.hpp"
#include "seal/system_init.hpp"
#include "seal/unseal.hpp"
#include "state/app_state.hpp"

namespace qm::api {
namespace {

http::Response json_response(const json::Value& value, int status = 200) {
  http::Response r;
  r.status = status;
  r.set_header("content-type", "application/json");
  r.body = json::write(value);
  return r;
}

// The seal status after re-reading the row.
boost::asio::awaitable<http::Response> current_seal_status(AppState& state) {
  auto row = co_await seal::read_system_init(*state.db);
  if (!row) co_return error_into_response(std::move(row.error()));
  co_return json_response(co_await seal::seal_status_json(state, *row));
}

}  // namespace

boost::asio::awaitable<http::Response> sys_init(std::shared_ptr<AppState> state,
                                                std::optional<InitRequest> body) {
  InitRequest req = body.value_or(InitRequest{});
  const std::uint8_t n = req.secret_shares.value_or(state->config.init.default_key_shares);
  const std::uint8_t k = req.secret_threshold.value_or(state->config.init.default_key_threshold);
  auto shares = co_await seal::initialize_instance(*state, n, k);
  if (!shares) co_return error_into_response(std::move(shares.error()));

  json::Array keys;
  for (const auto& s : *shares) keys.emplace_back(s);
  json::Object o;
  o.emplace("keys", keys);
  o.emplace("keys_base64", std::move(keys));
  o.emplace("shares", static_cast<unsigned>(n));
  o.emplace("threshold", static_cast<unsigned>(k));
  http::Response r = json_response(json::Value(std::move(o)));
  seal::wipe_texts(*shares);
  co_return r;
}

boost::asio::awaitable<http::Response> sys_unseal(std::shared_ptr<AppState> state,
                                                  std::optional<UnsealRequest> body) {
  UnsealRequest req = body ? std::move(*body) : UnsealRequest{};
  struct WipeKey {
    std::optional<std::string>& key;
    ~WipeKey() {
      if (key) secure_zero(key->data(), key->size());
    }
  } wipe{req.key};

  auto row = co_await seal::read_system_init(*state->db);
  if (!row) co_return error_into_response(std::move(row.error()));
  if (!row->initialized) co_return error_into_response(AppError::not_initialized());
  if (req.reset.value_or(false)) {
    co_await seal::clear_pending_shares(*state);
    co_return json_response(co_await seal::seal_status_json(*state, *row));
  }
  if (!co_await is_sealed(*state)) co_return json_response(co_await seal::seal_status_json(*state, *row));
  if (!req.key) co_return error_into_response(AppError::bad_request(std::string(seal::kMissingKeyText)));

  auto done = co_await seal::submit_unseal_share(*state, *req.key);
  if (!done) co_return error_into_response(std::move(done.error()));
  co_return co_await current_seal_status(*state);
}

boost::asio::awaitable<http::Response> seal_status(std::shared_ptr<AppState> state) {
  co_return co_await current_seal_status(*state);
}

boost::asio::awaitable<http::Response> health(std::shared_ptr<AppState> state) {
  auto row = co_await seal::read_system_init(*state->db);
  if (!row) co_return error_into_response(std::move(row.error()));
  const bool sealed = co_await is_sealed(*state);
  co_return json_response(seal::health_json(row->initialized, sealed),
                          seal::health_status(row->initialized, sealed));
}

}  // namespace qm::api
