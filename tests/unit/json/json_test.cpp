#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/json.hpp"

namespace qm::json {
namespace {

// Records shaped like the API bodies, so the reader is tested on its own.
struct Init {
  std::optional<std::uint8_t> secret_shares;
  std::optional<std::uint8_t> secret_threshold;
  static const StructDesc& json_schema() {
    static const StructDesc d{"InitRequest",
                              {field<&Init::secret_shares>("secret_shares"), field<&Init::secret_threshold>("secret_threshold")}};
    return d;
  }
};
struct Renew {
  std::optional<std::int64_t> increment;
  static const StructDesc& json_schema() {
    static const StructDesc d{"RenewBody", {field<&Renew::increment>("increment")}};
    return d;
  }
};
struct Login {
  std::string role_id;
  std::string secret_id;
  static const StructDesc& json_schema() {
    static const StructDesc d{"LoginBody", {field<&Login::role_id>("role_id"), field<&Login::secret_id>("secret_id")}};
    return d;
  }
};
struct Unseal {
  std::optional<std::string> key;
  std::optional<bool> reset;
  static const StructDesc& json_schema() {
    static const StructDesc d{"UnsealRequest", {field<&Unseal::key>("key"), field<&Unseal::reset>("reset")}};
    return d;
  }
};
struct Options {
  std::optional<std::int64_t> max_reads;
  static const StructDesc& json_schema() {
    static const StructDesc d{"WriteOptions", {field<&Options::max_reads>("max_reads")}};
    return d;
  }
};
struct Write {
  Value data;
  std::optional<Options> options;
  static const StructDesc& json_schema() {
    static const StructDesc d{"WriteBody", {field<&Write::data>("data"), field<&Write::options>("options")}};
    return d;
  }
};

using Cat = Error::Category;

struct ErrCase {
  std::string input;
  Cat category;
  std::string text;  // Error::to_string()
};

void expect_error(const std::expected<Value, Error>& got, const ErrCase& c) {
  ASSERT_FALSE(got.has_value()) << c.input;
  EXPECT_EQ(got.error().category, c.category) << c.input;
  EXPECT_EQ(got.error().to_string(), c.text) << c.input;
}

TEST(JsonParse, SyntaxErrorsWithPositions) {
  const std::vector<ErrCase> cases = {
      {"", Cat::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"   ", Cat::Syntax, "EOF while parsing a value at line 1 column 3"},
      {"{}x", Cat::Syntax, "trailing characters at line 1 column 3"},
      {"{} \n x", Cat::Syntax, "trailing characters at line 2 column 2"},
      {"[1,]", Cat::Syntax, "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", Cat::Syntax, "trailing comma at line 1 column 8"},
      {"[1 2]", Cat::Syntax, "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", Cat::Syntax, "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", Cat::Syntax, "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", Cat::Syntax, "expected `:` at line 1 column 6"},
      {"[", Cat::Syntax, "EOF while parsing a list at line 1 column 1"},
      {"[1,", Cat::Syntax, "EOF while parsing a list at line 1 column 3"},
      {"{", Cat::Syntax, "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", Cat::Syntax, "a: EOF while parsing a value at line 1 column 5"},
      {"\"abc", Cat::Syntax, "EOF while parsing a string at line 1 column 4"},
      {"x", Cat::Syntax, "expected value at line 1 column 1"},
      {"\n\n  x", Cat::Syntax, "expected value at line 3 column 3"},
      {"[,1]", Cat::Syntax, "[0]: expected value at line 1 column 2"},
      {"1e400", Cat::Syntax, "number out of range at line 1 column 5"},
      {"-1e400", Cat::Syntax, "number out of range at line 1 column 6"},
      {"01", Cat::Syntax, "invalid number at line 1 column 2"},
      {"-", Cat::Syntax, "invalid number at line 1 column 1"},
      {"-a", Cat::Syntax, "invalid number at line 1 column 2"},
      {"1.x", Cat::Syntax, "invalid number at line 1 column 3"},
      {"1e+", Cat::Syntax, "invalid number at line 1 column 3"},
      {"\"\\x\"", Cat::Syntax, "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", Cat::Syntax, "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", Cat::Syntax, "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", Cat::Syntax, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", Cat::Syntax, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", Cat::Syntax, "invalid unicode code point at line 1 column 3"},
      {"nul", Cat::Syntax, "EOF while parsing a value at line 1 column 3"},
      {"nulx", Cat::Syntax, "expected ident at line 1 column 4"},
      {"tru", Cat::Syntax, "EOF while parsing a value at line 1 column 3"},
      {"[1,x]", Cat::Syntax, "[1]: expected value at line 1 column 4"},
      {"{\"a\":{\"b\":[true,nope]}}", Cat::Syntax, "a.b[1]: expected ident at line 1 column 18"},
  };
  for (const auto& c : cases) expect_error(parse(c.input), c);
}

TEST(JsonParse, NumbersKeepIntegerAndFloatApart) {
  struct Case {
    std::string input;
    Value::Kind kind;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"0", Value::Kind::Int, "0"},
      {"-0", Value::Kind::Double, "-0.0"},
      {"9223372036854775807", Value::Kind::Int, "9223372036854775807"},
      {"9223372036854775808", Value::Kind::UInt, "9223372036854775808"},
      {"18446744073709551615", Value::Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::Double, "1.8446744073709552e19"},
      {"-9223372036854775808", Value::Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Value::Kind::Double, "-9.223372036854776e18"},
      {"3.0", Value::Kind::Double, "3.0"},
      {"1E2", Value::Kind::Double, "100.0"},
      {"1e-400", Value::Kind::Double, "0.0"},
      {"0.1", Value::Kind::Double, "0.1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.input;
    EXPECT_EQ(write(*v), c.written) << c.input;
  }
}

TEST(JsonParse, DuplicateKeysKeepLastAndMembersSort) {
  auto v = parse(" {\"b\":1,\"a\":[true,null,\"\\u00e9\\ud83d\\ude00\"],\"b\":2} ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), "{\"a\":[true,null,\"\xC3\xA9\xF0\x9F\x98\x80\"],\"b\":2}");
}

std::string nested(int depth, std::string inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().category, Cat::Syntax);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

TEST(JsonParse, EveryPrefixOfADocumentIsASyntaxError) {
  const std::string doc = "{\"a\": [1, -2.5e3, \"x\\\"y\\u00e9\", true, false, null], \"b\": {\"c\": {}}}";
  ASSERT_TRUE(parse(doc).has_value());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto v = parse(doc.substr(0, n));
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_EQ(v.error().category, Cat::Syntax) << n;
    EXPECT_LE(v.error().column, n) << n;
  }
  // And a split between the document and a trailing byte.
  auto t = parse(doc + "}");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "trailing characters at line 1 column " + std::to_string(doc.size() + 1));
}

template <class T>
void expect_decode_error(std::string_view input, Cat cat, std::string_view text) {
  auto got = decode<T>(input);
  ASSERT_FALSE(got.has_value()) << input;
  EXPECT_EQ(got.error().category, cat) << input;
  EXPECT_EQ(got.error().to_string(), text) << input;
}

TEST(JsonDecode, RecordRefusals) {
  expect_decode_error<Init>("[]", Cat::Data, "invalid length 0, expected struct InitRequest with 2 elements at line 1 column 2");
  expect_decode_error<Renew>("[ ]", Cat::Data, "invalid length 0, expected struct RenewBody with 1 element at line 1 column 3");
  expect_decode_error<Init>("[5]", Cat::Data, "invalid length 1, expected struct InitRequest with 2 elements at line 1 column 3");
  expect_decode_error<Init>("{\"secret_shares\":256}", Cat::Data,
                            "secret_shares: invalid value: integer `256`, expected u8 at line 1 column 20");
  expect_decode_error<Init>("{\"secret_shares\":-1}", Cat::Data,
                            "secret_shares: invalid value: integer `-1`, expected u8 at line 1 column 19");
  expect_decode_error<Init>("{\"secret_shares\":\"3\"}", Cat::Data,
                            "secret_shares: invalid type: string \"3\", expected u8 at line 1 column 20");
  expect_decode_error<Init>("{\"secret_shares\":3.0}", Cat::Data,
                            "secret_shares: invalid type: floating point `3.0`, expected u8 at line 1 column 20");
  expect_decode_error<Init>("{\"secret_shares\": [1]}", Cat::Data,
                            "secret_shares: invalid type: sequence, expected u8 at line 1 column 18");
  expect_decode_error<Init>("{\"secret_shares\":{}}", Cat::Data,
                            "secret_shares: invalid type: map, expected u8 at line 1 column 17");
  expect_decode_error<Init>("{\"secret_shares\":true}", Cat::Data,
                            "secret_shares: invalid type: boolean `true`, expected u8 at line 1 column 21");
  expect_decode_error<Init>("5", Cat::Data, "invalid type: integer `5`, expected struct InitRequest at line 1 column 1");
  expect_decode_error<Login>("null", Cat::Data, "invalid type: null, expected struct LoginBody at line 1 column 4");
  expect_decode_error<Login>("\"a\\\"b\\n\"", Cat::Data,
                             "invalid type: string \"a\\\"b\\n\", expected struct LoginBody at line 1 column 8");
  expect_decode_error<Init>("[5,300]", Cat::Data, "[1]: invalid value: integer `300`, expected u8 at line 1 column 6");
  expect_decode_error<Init>("[5,3,1]", Cat::Syntax, "trailing characters at line 1 column 6");
  expect_decode_error<Init>("[5,3,]", Cat::Syntax, "trailing comma at line 1 column 6");
  expect_decode_error<Init>("", Cat::Syntax, "EOF while parsing a value at line 1 column 0");
  expect_decode_error<Init>("{}x", Cat::Syntax, "trailing characters at line 1 column 3");
  expect_decode_error<Login>("{\"role_id\":\"a\"}", Cat::Data, "missing field `secret_id` at line 1 column 15");
  expect_decode_error<Login>("{\"role_id\":\"a\",\"role_id\":\"b\"}", Cat::Data,
                             "duplicate field `role_id` at line 1 column 24");
  expect_decode_error<Login>("{\"x\":[1,}", Cat::Syntax, "x[1]: expected value at line 1 column 9");
  expect_decode_error<Login>("{\"role_id\":1}", Cat::Data,
                             "role_id: invalid type: integer `1`, expected a string at line 1 column 12");
  expect_decode_error<Unseal>("{\"reset\":\"yes\"}", Cat::Data,
                              "reset: invalid type: string \"yes\", expected a boolean at line 1 column 14");
  expect_decode_error<Write>("{\"options\":null}", Cat::Data, "missing field `data` at line 1 column 16");
  expect_decode_error<Write>("{\"data\":1,\"options\":{\"max_reads\":\"x\"}}", Cat::Data,
                             "options.max_reads: invalid type: string \"x\", expected i64 at line 1 column 36");
  expect_decode_error<Write>("{\"data\":1,\"options\":{\"max_reads\":1x}}", Cat::Syntax,
                             "options: expected `,` or `}` at line 1 column 35");
  expect_decode_error<Write>("{\"data\":1,\"options\":\"x\"}", Cat::Data,
                             "options: invalid type: string \"x\", expected struct WriteOptions at line 1 column 23");
  expect_decode_error<Write>("{\"data\":1,\"options\":{\"max_reads\":1,\"max_reads\":2}}", Cat::Data,
                             "options: duplicate field `max_reads` at line 1 column 46");
  expect_decode_error<Write>("{\"data\":[1,2,x]}", Cat::Syntax, "data[2]: expected value at line 1 column 14");
  expect_decode_error<Write>("{\"data\":1,\"options\":[\"x\"]}", Cat::Data,
                             "options[0]: invalid type: string \"x\", expected i64 at line 1 column 24");
}

TEST(JsonDecode, I64Boundaries) {
  EXPECT_EQ(decode<Renew>("{\"increment\":9223372036854775807}")->increment, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decode<Renew>("{\"increment\":-9223372036854775808}")->increment, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode<Renew>("{\"increment\":-5}")->increment, -5);
  EXPECT_FALSE(decode<Renew>("{}")->increment.has_value());
  EXPECT_FALSE(decode<Renew>("{\"increment\":null}")->increment.has_value());
  expect_decode_error<Renew>("{\"increment\":9223372036854775808}", Cat::Data,
                             "increment: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32");
  expect_decode_error<Renew>("{\"increment\":18446744073709551616}", Cat::Data,
                             "increment: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 33");
  expect_decode_error<Renew>("{\"increment\":-9223372036854775809}", Cat::Data,
                             "increment: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 33");
}

TEST(JsonDecode, U8BoundariesAndForms) {
  EXPECT_EQ(decode<Init>("{\"secret_shares\":0}")->secret_shares, 0);
  EXPECT_EQ(decode<Init>("{\"secret_shares\":255}")->secret_shares, 255);
  auto only = decode<Init>("{\"secret_shares\":3}");
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(only->secret_threshold.has_value());
  auto nulled = decode<Init>("{\"secret_shares\":null,\"secret_threshold\":2}");
  ASSERT_TRUE(nulled.has_value());
  EXPECT_FALSE(nulled->secret_shares.has_value());
  EXPECT_EQ(nulled->secret_threshold, 2);
  auto arr = decode<Init>(" [5, 3] ");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->secret_shares, 5);
  EXPECT_EQ(arr->secret_threshold, 3);
}

TEST(JsonDecode, UnknownMembersAndAnyValues) {
  auto login = decode<Login>("{\"x\":[1,{\"y\":null}],\"role_id\":\"r\",\"secret_id\":\"s\",\"z\":{},\"ROLE_ID\":1}");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->role_id, "r");
  EXPECT_EQ(login->secret_id, "s");

  auto w = decode<Write>("{\"data\":null,\"options\":null}");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->data.is_null());
  EXPECT_FALSE(w->options.has_value());

  auto w2 = decode<Write>("{\"data\":{\"k\":1,\"k\":2},\"options\":{\"max_reads\":3}}");
  ASSERT_TRUE(w2.has_value());
  EXPECT_EQ(write(w2->data), "{\"k\":2}");
  EXPECT_EQ(w2->options->max_reads, 3);
}

TEST(JsonDecode, NestingCountsTheRecordItself) {
  // The record's own object is level 1, so `data` may hold 126 nested arrays but not 127.
  EXPECT_TRUE(decode<Write>("{\"data\":" + nested(126) + "}").has_value());
  auto deep = decode<Write>("{\"data\":" + nested(127) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().category, Cat::Syntax);
}

TEST(JsonWrite, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {12345678901234567.0, "1.2345678901234568e16"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(write(Value(d)), text) << text;
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back->as_double(), d) << text;
  }
  EXPECT_TRUE(Value(std::nan("")).is_null());
}

TEST(JsonWrite, StringsAndKeyOrder) {
  EXPECT_EQ(write(Value(std::string("\t\"\xC3\xA9/\\\x01\x1f\b\f\n\r", 12))), "\"\\t\\\"\xC3\xA9/\\\\\\u0001\\u001f\\b\\f\\n\\r\"");
  Value v;
  v.set("version", 2);
  v.set("destroyed", false);
  v.set("\xC3\xA9", 1);  // non-ASCII sorts after ASCII by bytes
  v.set("Z", Value());
  EXPECT_EQ(write(v), "{\"Z\":null,\"destroyed\":false,\"version\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWrite, Pretty) {
  auto v = parse("{\"b\":[1,{}],\"a\":{\"x\":[]},\"c\":\"s\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_pretty(*v), "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": \"s\"\n}");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
}

}  // namespace
}  // namespace qm::json
