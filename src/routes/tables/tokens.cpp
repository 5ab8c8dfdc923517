/*
 * Routes token self-service in the JSON API and token management in the GUI. The API paths carry
 * no token id, so their handlers have only the headers, and for renewal the body, to work from.
 */
#include "web/handlers/tokens.hpp"

#include "api/routes/auth_token.hpp"
#include "routes/tables/tables.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::OptionalJson;
using router::PathPair;
using router::PathValue;

std::vector<RouteEntry> token_api_routes() {
  // lookup-self answers GET and POST through the same handler; a change to it affects both.
  return {
      {"GET", "/v1/auth/token/lookup-self", handler<State, Headers>(&api::lookup_self)},
      {"POST", "/v1/auth/token/lookup-self", handler<State, Headers>(&api::lookup_self)},
      {"POST", "/v1/auth/token/revoke-self", handler<State, Headers>(&api::revoke_self)},
      {"POST", "/v1/auth/token/renew-self",
       handler<State, Headers, OptionalJson<api::RenewBody>>(&api::renew_self)},
  };
}

std::vector<RouteEntry> token_gui_routes() {
  return {
      {"GET", "/gui/vaults/{id}/tokens", handler<State, PathValue, Headers>(&web::gui_tokens)},
      {"POST", "/gui/vaults/{id}/tokens",
       handler<State, PathValue, Headers, Form<web::TokenForm>>(&web::gui_create_token)},
      {"POST", "/gui/vaults/{id}/tokens/{tid}/revoke",
       handler<State, PathPair, Headers>(&web::gui_revoke_token)},
  };
}

}  // namespace qm::routes
