/*
 * Turns instance set-up, share submission, seal status and health requests into HTTP answers,
 * leaving the key work to the seal module. The unseal, status and health handlers start from a
 * fresh read of the stored init row and combine it with the seal state held in AppState. A failed
 * step ends its handler at once with the error's own answer. Init builds its body by hand because
 * it carries the shares; the other successes go through json_response.
 */
#include "api/routes/sys.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The compact JSON text of the init answer, {"keys":[...],"keys_base64":[...],"shares":n,"threshold":k},
// written straight into one buffer sized up front: no JSON value holds copies of the shares, and no
// growing buffer leaves one behind in a block it gave back. Share texts are Base64, which needs no
// escaping.
std::string init_answer_text(const std::vector<std::string>& shares, unsigned n, unsigned k) {
  static constexpr std::string_view kKeys = "{\"keys\":[";
  static constexpr std::string_view kKeysBase64 = "],\"keys_base64\":[";
  static constexpr std::string_view kShares = "],\"shares\":";
  static constexpr std::string_view kThreshold = ",\"threshold\":";
  const std::string counts[] = {std::to_string(n), std::to_string(k)};
  // One array's text between its brackets: each text, its quotes and a comma.
  std::size_t list = 0;
  // The 3 is two quotes and a comma. Two shares of 44 characters count as 94 while their text
  // takes 93, as the first has no comma, so the estimate never falls short.
  for (const auto& s : shares) list += s.size() + 3;
  std::string out;
  // The list counts twice because both arrays carry the same texts; the final 1 is the closing
  // brace. A new piece of output must be added to this sum too, or the string may reallocate while
  // it holds shares.
  out.reserve(kKeys.size() + kKeysBase64.size() + kShares.size() + kThreshold.size() + 2 * list +
              counts[0].size() + counts[1].size() + 1);
  for (std::string_view open : {kKeys, kKeysBase64}) {
    out += open;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += shares[i];
      out += '"';
    }
  }
  out += kShares;
  out += counts[0];
  out += kThreshold;
  out += counts[1];
  out += '}';
  return out;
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
  // Each field falls back by itself: a body with only secret_shares 5 keeps 5 and takes the
  // threshold from the configuration.
  const std::uint8_t n = req.secret_shares.value_or(state->config.init.default_key_shares);
  const std::uint8_t k = req.secret_threshold.value_or(state->config.init.default_key_threshold);
  auto shares = co_await seal::initialize_instance(*state, n, k);
  if (!shares) co_return error_into_response(std::move(shares.error()));

  http::Response r;
  r.set_header("content-type", "application/json");
  r.sensitive = true;
  r.body = init_answer_text(*shares, n, k);
  // Must follow the building of the body, which reads these texts.
  seal::wipe_texts(*shares);
  co_return r;
}

boost::asio::awaitable<http::Response> sys_unseal(std::shared_ptr<AppState> state,
                                                  std::optional<UnsealRequest> body) {
  UnsealRequest req = body ? std::move(*body) : UnsealRequest{};
  // Declared after req, so it is destroyed first and its reference is still valid; it zeroes the
  // key on every co_return below.
  struct WipeKey {
    std::optional<std::string>& key;
    ~WipeKey() {
      if (key) secure_zero(key->data(), key->size());
    }
  } wipe{req.key};

  auto row = co_await seal::read_system_init(*state->db);
  if (!row) co_return error_into_response(std::move(row.error()));
  if (!row->initialized) co_return error_into_response(AppError::not_initialized());
  // A reset wins over a key in the same request: the key is not submitted.
  if (req.reset.value_or(false)) {
    co_await seal::clear_pending_shares(*state);
    co_return json_response(co_await seal::seal_status_json(*state, *row));
  }
  // Once unsealed, the status is returned without looking at the key, so a missing key is an error
  // only while sealed.
  if (!co_await is_sealed(*state)) co_return json_response(co_await seal::seal_status_json(*state, *row));
  if (!req.key) co_return error_into_response(AppError::bad_request(std::string(seal::kMissingKeyText)));

  auto done = co_await seal::submit_unseal_share(*state, *req.key);
  if (!done) co_return error_into_response(std::move(done.error()));
  // The row above was read before the submission, so the status is built from a new read.
  co_return co_await current_seal_status(*state);
}

boost::asio::awaitable<http::Response> seal_status(std::shared_ptr<AppState> state) {
  co_return co_await current_seal_status(*state);
}

boost::asio::awaitable<http::Response> health(std::shared_ptr<AppState> state) {
  auto row = co_await seal::read_system_init(*state->db);
  if (!row) co_return error_into_response(std::move(row.error()));
  const bool sealed = co_await is_sealed(*state);
  // Body and status code use the same two values, so they can't disagree.
  co_return json_response(seal::health_json(row->initialized, sealed),
                          seal::health_status(row->initialized, sealed));
}

}  // namespace qm::api
