/*
 * Binds the AppRole login of the JSON API and the AppRole pages of the GUI to their handlers. The
 * two lists stay separate because gui_router wraps only the GUI posts in its origin check.
 */
#include "api/routes/approle.hpp"

#include "api/bodies.hpp"
#include "routes/tables/tables.hpp"
#include "web/forms.hpp"
#include "web/handlers/approles.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::Json;
using router::PathPair;
using router::PathValue;

std::vector<RouteEntry> approle_api_routes() {
  return {
      {"POST", "/v1/auth/approle/login", handler<State, Json<api::LoginBody>>(&api::approle_login_handler)},
  };
}

std::vector<RouteEntry> approle_gui_routes() {
  // Paths with two placeholders need PathPair, which hands the handler {id} and {rid} as one pair
  // of strings.
  return {
      {"GET", "/gui/vaults/{id}/approles", handler<State, PathValue, Headers>(&web::gui_approles)},
      {"POST", "/gui/vaults/{id}/approles",
       handler<State, PathValue, Headers, Form<web::ApproleForm>>(&web::gui_create_approle)},
      {"POST", "/gui/vaults/{id}/approles/{rid}/secret-id",
       handler<State, PathPair, Headers>(&web::gui_issue_secret_id)},
      {"POST", "/gui/vaults/{id}/approles/{rid}/delete",
       handler<State, PathPair, Headers>(&web::gui_delete_approle)},
  };
}

}  // namespace qm::routes
