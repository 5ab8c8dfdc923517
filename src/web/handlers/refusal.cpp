/*
 * Maps a guard refusal to an HTTP answer; the page case returns inside the switch, while the
 * sign-in case breaks out to the redirect after it.
 */
#include "web/handlers/refusal.hpp"

#include "web/pages/layout.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {

http::Response refusal_response(const auth::GuardRefusal& refusal) {
  switch (refusal.kind) {
    case auth::GuardRefusal::Kind::MasterOnly:
      return html_response(
          message_page(refusal.username, "Access denied", "Only the master user can perform this action."),
          403);
    case auth::GuardRefusal::Kind::SignIn:
      break;
  }
  return see_other("/gui/login");
}

}  // namespace qm::web
