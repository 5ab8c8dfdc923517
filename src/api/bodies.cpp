/*
 * Ties JSON keys, and one query parameter, to the struct members the decoders fill. Each schema
 * function builds its descriptor in a function-local static on the first call, which C++ makes
 * thread-safe, and returns a reference to that same object from then on. The strings are the wire
 * names, so renaming a member need not change what clients send.
 */
#include "api/bodies.hpp"

namespace qm::api {

using json::field;

const json::StructDesc& InitRequest::json_schema() {
  static const json::StructDesc d{"InitRequest",
                                  {field<&InitRequest::secret_shares>("secret_shares"),
                                   field<&InitRequest::secret_threshold>("secret_threshold")}};
  return d;
}

const json::StructDesc& UnsealRequest::json_schema() {
  static const json::StructDesc d{"UnsealRequest",
                                  {field<&UnsealRequest::key>("key"), field<&UnsealRequest::reset>("reset")}};
  return d;
}

const json::StructDesc& RenewBody::json_schema() {
  static const json::StructDesc d{"RenewBody", {field<&RenewBody::increment>("increment")}};
  return d;
}

const json::StructDesc& LoginBody::json_schema() {
  static const json::StructDesc d{"LoginBody",
                                  {field<&LoginBody::role_id>("role_id"), field<&LoginBody::secret_id>("secret_id")}};
  return d;
}

const json::StructDesc& WriteOptions::json_schema() {
  static const json::StructDesc d{"WriteOptions", {field<&WriteOptions::max_reads>("max_reads")}};
  return d;
}

const json::StructDesc& WriteBody::json_schema() {
  // WriteOptions nests here through its own schema: {"data":1,"options":{"max_reads":3}} sets
  // options->max_reads to 3.
  static const json::StructDesc d{"WriteBody",
                                  {field<&WriteBody::data>("data"), field<&WriteBody::options>("options")}};
  return d;
}

const form::FormDesc& MetadataQuery::form_schema() {
  static const form::FormDesc d{{form::boolean<&MetadataQuery::list>("list")}};
  return d;
}

}  // namespace qm::api
