#pragma once
// The success envelope of the key/value and token self-service routes.
#include <optional>
#include <string>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/json/json.hpp"

namespace qm::api {

// Members in wire order. Built only by new_api_response; no caller changes a member.
struct ApiResponse {
  std::string request_id;
  std::string lease_id;
  bool renewable = false;
  std::uint64_t lease_duration = 0;
  json::Value data;
  std::optional<json::Value> wrap_info;
  std::optional<std::vector<std::string>> warnings;
  std::optional<json::Value> auth;
};

// An envelope around `data` with a fresh UUID v4 request_id, empty lease_id, renewable false,
// lease_duration 0 and the three optional blocks absent. Cannot fail.
ApiResponse new_api_response(json::Value data);

// The envelope's compact JSON text, members in declaration order, absent ones as null.
std::string serialize_api_response(const ApiResponse& response);

// 200 with Content-Type "application/json" and the serialised envelope as body.
http::Response write_api_response(ApiResponse response);

}  // namespace qm::api
