/*
 * Routes the GUI pages that show, write and delete a vault's secrets. The URL path names only the
 * vault.
 */
#include "web/handlers/secrets.hpp"

#include "routes/tables/tables.hpp"
#include "web/forms.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::PathValue;
using router::Peer;
using router::Query;

std::vector<RouteEntry> secret_gui_routes() {
  // PathParam is decoded from the query string for the GET entries but from the form body for the
  // delete, so its field names serve both.
  return {
      {"GET", "/gui/vaults/{id}/secret",
       handler<State, Peer, PathValue, Headers, Query<web::PathParam>>(&web::gui_show_secret)},
      {"POST", "/gui/vaults/{id}/secret",
       handler<State, Peer, PathValue, Headers, Form<web::SecretForm>>(&web::gui_write_secret)},
      {"GET", "/gui/vaults/{id}/secret/new",
       handler<State, PathValue, Headers, Query<web::PathParam>>(&web::gui_new_secret_form)},
      {"POST", "/gui/vaults/{id}/secret/delete",
       handler<State, Peer, PathValue, Headers, Form<web::PathParam>>(&web::gui_delete_secret)},
  };
}

}  // namespace qm::routes
