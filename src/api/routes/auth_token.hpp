#pragma once
// The token self-service routes of the JSON API: the holder of an API token, presented in the
// `x-vault-token` header, inspects, revokes or extends that very token. They touch no key material,
// so they answer the same while the instance is sealed or not yet initialised. None writes an audit
// row or a log event, and none updates last_used_at. Failures are AppError answers
// (error_into_response): 403 "permission denied" for a missing, malformed, unknown, revoked or expired
// token; 400 for a refused renewal; 500 for a database failure.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "api/bodies.hpp"
#include "platform/http/message.hpp"

namespace qm {
struct AppState;
}

namespace qm::api {

// GET and POST /v1/auth/token/lookup-self (the body is never read): 200 with the envelope whose
// data is {accessor, creation_time (as stored), display_name, expire_time (RFC 3339, +00:00, or
// null), id, meta {allowed_ips, vault_id}, policies, renewable, ttl (whole seconds left, 0 without
// expiry)}.
boost::asio::awaitable<http::Response> lookup_self(std::shared_ptr<AppState> state,
                                                   std::vector<http::Header> headers);

// POST /v1/auth/token/revoke-self (the body is never read): 204 with an empty body when an
// unrevoked row (live or expired) was revoked; 403 when none matched or it was already revoked.
boost::asio::awaitable<http::Response> revoke_self(std::shared_ptr<AppState> state,
                                                   std::vector<http::Header> headers);

// POST /v1/auth/token/renew-self: moves the expiry of a live renewable token to now + increment
// (the body's, else the token's renew_period), then answers 200 with the envelope whose data is
// {expire_time, renewable, ttl} read back. 400 "token is not renewable", "nothing to renew" or the
// lifetime-bound message; nothing is written then.
boost::asio::awaitable<http::Response> renew_self(std::shared_ptr<AppState> state,
                                                  std::vector<http::Header> headers,
                                                  std::optional<RenewBody> body);

}  // namespace qm::api
