#pragma once
// POST /v1/auth/approle/login: the machine login. Needs no GUI session and no API token; works only
// while unsealed. Writes no audit row and does not look at the client address (the role's address
// list binds the minted token instead).
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/bodies.hpp"
#include "platform/http/message.hpp"

namespace qm {
struct AppState;
}

namespace qm::api {

// Copies the master key (503 "Quillmere is sealed" when absent), trims both values of Unicode white
// space and runs approle::approle_login. Success: 200 with the compact JSON object
// {"auth":{"accessor":"","client_token":...,"lease_duration":<ttl or 0>,"policies":[...],
// "renewable":<ttl given>,"token_policies":[...]},"data":null,"lease_duration":0,"lease_id":"",
// "renewable":false,"request_id":<fresh UUID v4>,"warnings":null,"wrap_info":null}.
// Failure: the AppError answer. The key copy is zeroed on every path.
boost::asio::awaitable<http::Response> approle_login_handler(std::shared_ptr<AppState> state, LoginBody body);

}  // namespace qm::api
