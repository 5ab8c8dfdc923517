#pragma once
// The system routes of the JSON API: initialisation, unsealing, seal status and health. None needs
// a token; each works in every state. Answers are compact JSON objects with their members in
// ascending byte order; failures are the AppError answers.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api/bodies.hpp"
#include "platform/http/message.hpp"

namespace qm {
struct AppState;
}

namespace qm::api {

// POST /v1/sys/init: 200 {"keys":[...],"keys_base64":[...],"shares":n,"threshold":k}; n and k fall
// back on the `init` section's defaults field by field.
boost::asio::awaitable<http::Response> sys_init(std::shared_ptr<AppState> state,
                                                std::optional<InitRequest> body);

// POST /v1/sys/unseal: 200 with the seal-status object after the submission (or the reset), 503 when
// not initialised, 400 for a missing, undecodable or failing share.
boost::asio::awaitable<http::Response> sys_unseal(std::shared_ptr<AppState> state,
                                                  std::optional<UnsealRequest> body);

// GET /v1/sys/seal-status: 200 with the seal-status object.
boost::asio::awaitable<http::Response> seal_status(std::shared_ptr<AppState> state);

// GET /v1/sys/health: the health object with 501 (not initialised), 503 (sealed) or 200.
boost::asio::awaitable<http::Response> health(std::shared_ptr<AppState> state);

}  // namespace qm::api
