/*
 * Moves the instance between uninitialised, sealed and unsealed through pages and redirects. The
 * set-up and unseal handlers need no session; they first read the instance status and redirect a
 * request that comes out of turn. In both, a BadRequest goes back into the form with its message,
 * while other failures become error answers. Sealing instead starts with the master guard.
 */
#include "web/handlers/seal.hpp"

#include <string>
#include <utility>

#include "auth/guards.hpp"
#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "seal/init.hpp"
#include "seal/system_init.hpp"
#include "seal/text.hpp"
#include "seal/unseal.hpp"
#include "state/app_state.hpp"
#include "web/handlers/refusal.hpp"
#include "web/pages/instance_pages.hpp"
#include "web/pages/layout.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {
namespace {

}  // namespace

boost::asio::awaitable<http::Response> gui_unseal_form(std::shared_ptr<AppState> state) {
  auto status = co_await seal::instance_status(*state);
  if (!status) co_return error_into_response(std::move(status.error()));
  // Tested before the seal state, so an instance without key shares gets the init page and never a
  // form asking for one.
  if (!status->initialized) co_return html_response(init_page(std::nullopt));
  if (status->sealed) co_return html_response(unseal_page(status->progress, status->threshold, std::nullopt));
  co_return see_other("/gui/");
}

boost::asio::awaitable<http::Response> gui_unseal(std::shared_ptr<AppState> state, ShareForm form) {
  // The destructor runs on every way out of the handler, and the reference makes it zero the
  // form's own string, not a copy.
  struct WipeKey {
    std::string& key;
    ~WipeKey() { secure_zero(key.data(), key.size()); }
  } wipe{form.key};

  auto before = co_await seal::instance_status(*state);
  if (!before) co_return error_into_response(std::move(before.error()));
  if (!before->initialized) co_return see_other("/gui/unseal");
  if (!before->sealed) co_return see_other("/gui/");

  auto done = co_await seal::submit_unseal_share(*state, form.key);
  // A BadRequest is held back here because its page needs the status read below.
  if (!done && done.error().kind != AppError::Kind::BadRequest)
    co_return error_into_response(std::move(done.error()));

  // Read again because the share may have changed the progress or completed the unseal, which
  // `before` cannot show.
  auto after = co_await seal::instance_status(*state);
  if (!after) co_return error_into_response(std::move(after.error()));
  if (!done) co_return html_response(unseal_page(after->progress, after->threshold, done.error().text), 400);
  if (after->sealed) co_return html_response(unseal_page(after->progress, after->threshold, std::nullopt));
  co_return see_other("/gui/");
}

boost::asio::awaitable<http::Response> gui_init(std::shared_ptr<AppState> state, InitForm form) {
  auto status = co_await seal::instance_status(*state);
  if (!status) co_return error_into_response(std::move(status.error()));
  if (status->initialized) co_return see_other("/gui/unseal");

  // The two counts fall back separately, so a readable share count can be paired with the default
  // threshold.
  const std::uint8_t n = seal::parse_u8_field(form.shares).value_or(state->config.init.default_key_shares);
  const std::uint8_t k =
      seal::parse_u8_field(form.threshold).value_or(state->config.init.default_key_threshold);
  auto shares = co_await seal::initialize_instance(*state, n, k);
  if (!shares) {
    if (shares.error().kind == AppError::Kind::BadRequest)
      co_return html_response(init_page(shares.error().text), 400);
    co_return error_into_response(std::move(shares.error()));
  }
  // The page must be rendered before the share texts are wiped; after that the response still
  // carries them, hence the sensitive mark.
  http::Response r = html_response(unseal_shares_page(*shares, k));
  r.sensitive = true;
  seal::wipe_texts(*shares);
  co_return r;
}

boost::asio::awaitable<http::Response> gui_seal(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                std::vector<http::Header> headers) {
  auto user = co_await auth::require_master_user(*state, headers);
  // The guard fails with a GuardRefusal, not an AppError, so it takes a different route from the
  // sealing failure below.
  if (!user) co_return refusal_response(user.error());
  auto sealed = co_await seal::seal_instance(*state, *user, peer, headers);
  if (!sealed) co_return error_into_response(std::move(sealed.error()));
  co_return see_other("/gui/unseal");
}

}  // namespace qm::web
