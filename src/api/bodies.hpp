#pragma once
// JSON request bodies of the API and the query of the key/value metadata routes, as the router
// decodes them before a handler runs (see platform/json/json.hpp and platform/form/form.hpp for the
// refusal rules). Field order is the order of an array-form body.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/form/form.hpp"
#include "platform/json/json.hpp"

namespace qm::api {

struct InitRequest {
  std::optional<std::uint8_t> secret_shares;
  std::optional<std::uint8_t> secret_threshold;
  static const json::StructDesc& json_schema();
};

struct UnsealRequest {
  std::optional<std::string> key;
  std::optional<bool> reset;
  static const json::StructDesc& json_schema();
};

struct RenewBody {
  std::optional<std::int64_t> increment;  // seconds
  static const json::StructDesc& json_schema();
};

struct LoginBody {
  std::string role_id;
  std::string secret_id;
  static const json::StructDesc& json_schema();
};

struct WriteOptions {
  std::optional<std::int64_t> max_reads;
  static const json::StructDesc& json_schema();
};

struct WriteBody {
  json::Value data;  // required; null is a value
  std::optional<WriteOptions> options;
  static const json::StructDesc& json_schema();
};

// Query of GET /v1/secret/metadata[/{*path}]: `list` is "true" or "false", false when absent.
struct MetadataQuery {
  bool list = false;
  static const form::FormDesc& form_schema();
};

}  // namespace qm::api
