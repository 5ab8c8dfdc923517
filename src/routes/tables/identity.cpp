/*
 * Maps first-time setup, login, logout, user management and password change to GUI handlers. An
 * entry's extractors run in the order listed and fill the handler's parameters, so the list and
 * the handler's signature must change together. Where a path has both methods, GET comes first.
 */
#include "web/handlers/identity.hpp"

#include "routes/tables/tables.hpp"
#include "web/forms.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::PathValue;
using router::Peer;

std::vector<RouteEntry> identity_gui_routes() {
  // The login form is the one entry without State, so its handler receives nothing. Form stands
  // last wherever it is used, so the body is decoded after the other parts.
  return {
      {"GET", "/gui/setup", handler<State>(&web::gui_setup_form)},
      {"POST", "/gui/setup", handler<State, Peer, Headers, Form<web::Credentials>>(&web::gui_setup)},
      {"GET", "/gui/login", handler<>(&web::gui_login_form)},
      {"POST", "/gui/login", handler<State, Peer, Headers, Form<web::Credentials>>(&web::gui_login)},
      {"POST", "/gui/logout", handler<State, Headers>(&web::gui_logout)},
      {"GET", "/gui/users", handler<State, Headers>(&web::gui_users)},
      {"POST", "/gui/users", handler<State, Headers, Form<web::Credentials>>(&web::gui_create_user)},
      {"POST", "/gui/users/{id}/disable", handler<State, Peer, PathValue, Headers>(&web::gui_disable_user)},
      {"POST", "/gui/users/{id}/enable", handler<State, Peer, PathValue, Headers>(&web::gui_enable_user)},
      {"GET", "/gui/account/password", handler<State, Headers>(&web::gui_password_form)},
      {"POST", "/gui/account/password",
       handler<State, Peer, Headers, Form<web::PasswordForm>>(&web::gui_change_password)},
  };
}

}  // namespace qm::routes
