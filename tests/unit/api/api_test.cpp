/*
 * Pins the exact text that API clients see: the JSON envelope around a response, the error
 * messages for malformed request bodies, and the parsing of the metadata query. Expected strings
 * are compared whole, so a change in key order, wording or reported column fails here. Each test
 * builds its own input and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <functional>


#include "api/bodies.hpp"
#include "api/envelope.hpp"

namespace qm::api {
namespace {

// 8-4-4-4-12 lower-case hex digits, version digit 4, variant digit 8, 9, a or b.
bool is_uuid4(const std::string& s) {
  // The fixed length also makes the reads of s[14] and s[19] below stay in range.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash outside the four positions, or another character at one of them.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Envelope, LayoutAndRequestIds) {
  json::Value data;
  // The keys are set out of order on purpose of the check below: the body lists them sorted, as
  // destroyed, s, version.
  data.set("version", 1);
  data.set("destroyed", false);
  // A tab and a quote, which the writer must escape, and a two-byte UTF-8 character, which it must
  // leave as it is.
  data.set("s", std::string("\t\"\xC3\xA9"));
  auto first = new_api_response(data);
  auto second = new_api_response(json::Value());
  EXPECT_TRUE(is_uuid4(first.request_id)) << first.request_id;
  EXPECT_TRUE(is_uuid4(second.request_id)) << second.request_id;
  EXPECT_NE(first.request_id, second.request_id);

  // Copied before first is moved from, because the expected body needs the id.
  const std::string id = first.request_id;
  auto r = write_api_response(std::move(first));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "application/json");
  EXPECT_EQ(r.body, "{\"request_id\":\"" + id +
                        "\",\"lease_id\":\"\",\"renewable\":false,\"lease_duration\":0,\"data\":{\"destroyed\":false,"
                        "\"s\":\"\\t\\\"\xC3\xA9\",\"version\":1},\"wrap_info\":null,\"warnings\":null,\"auth\":null}");
  EXPECT_NE(write_api_response(std::move(second)).body.find(",\"data\":null,"), std::string::npos);
}

TEST(Bodies, ExpectationTexts) {
  // Reads error() without a check, so it may only be given a decode that failed.
  auto e = [](auto result) { return result.error().to_string(); };
  EXPECT_EQ(e(json::decode<InitRequest>("[]")), "invalid length 0, expected struct InitRequest with 2 elements at line 1 column 2");
  EXPECT_EQ(e(json::decode<UnsealRequest>("[]")), "invalid length 0, expected struct UnsealRequest with 2 elements at line 1 column 2");
  EXPECT_EQ(e(json::decode<RenewBody>("[]")), "invalid length 0, expected struct RenewBody with 1 element at line 1 column 2");
  EXPECT_EQ(e(json::decode<LoginBody>("[]")), "invalid length 0, expected struct LoginBody with 2 elements at line 1 column 2");
  EXPECT_EQ(e(json::decode<WriteBody>("[]")), "invalid length 0, expected struct WriteBody with 2 elements at line 1 column 2");
  // The error carries the path of the nested field, and the column counts from the start of the
  // whole text: the inner closing bracket is character 22.
  EXPECT_EQ(e(json::decode<WriteBody>("{\"data\":1,\"options\":[]}")),
            "options: invalid length 0, expected struct WriteOptions with 1 element at line 1 column 22");
  EXPECT_EQ(e(json::decode<UnsealRequest>("true")), "invalid type: boolean `true`, expected struct UnsealRequest at line 1 column 4");
  // The column is that of the last character of the offending value, here the 5 at position 8; for
  // `true` above it is 4.
  EXPECT_EQ(e(json::decode<UnsealRequest>("{\"key\":5}")), "key: invalid type: integer `5`, expected a string at line 1 column 8");
  EXPECT_EQ(e(json::decode<UnsealRequest>("{\"reset\":1}")), "reset: invalid type: integer `1`, expected a boolean at line 1 column 10");

  auto unseal = json::decode<UnsealRequest>("{\"key\":\"k\",\"reset\":true}");
  ASSERT_TRUE(unseal.has_value());
  EXPECT_EQ(unseal->key, "k");
  EXPECT_EQ(unseal->reset, true);
  auto write = json::decode<WriteBody>("{\"data\":{\"a\":[1]},\"options\":{\"max_reads\":2}}");
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(json::write(write->data), "{\"a\":[1]}");
  EXPECT_EQ(write->options->max_reads, 2);
}

TEST(Bodies, MetadataQuery) {
  EXPECT_FALSE(form::decode<MetadataQuery>("")->list);
  // The unknown key x is skipped, not refused.
  EXPECT_TRUE(form::decode<MetadataQuery>("x=1&list=true")->list);
  EXPECT_EQ(form::decode<MetadataQuery>("list=TRUE").error().message, "list: provided string was not `true` or `false`");
  // A repeated field is an error even when both values agree.
  EXPECT_EQ(form::decode<MetadataQuery>("list=false&list=false").error().message, "duplicate field `list`");
}

}  // namespace
}  // namespace qm::api
