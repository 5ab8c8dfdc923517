#pragma once
// The GUI's answer to a session guard's refusal.
#include "auth/guards.hpp"
#include "platform/http/message.hpp"

namespace qm::web {

// SignIn: 303 See Other to "/gui/login" with an empty body. MasterOnly: the "Access denied" /
// "Only the master user can perform this action." message page for the refused user, status 403.
http::Response refusal_response(const auth::GuardRefusal& refusal);

}  // namespace qm::web
