/*
 * Tests URL-encoded decoding at two levels. decode_pairs and decode_path_value work on raw text,
 * while decode fills a struct by matching names against the descriptor its form_schema returns.
 * The two structs here cover text and boolean fields.
 */
#include <gtest/gtest.h>

#include "platform/form/form.hpp"

namespace qm::form {
namespace {

// The descriptor is a function-local static, built on the first call, so the returned reference
// stays valid. Its field order matters: when both required fields are missing, username is the one
// reported.
struct Creds {
  std::string username;
  std::string password;
  std::string note;
  static const FormDesc& form_schema() {
    static const FormDesc d{{text<&Creds::username>("username", kRequired), text<&Creds::password>("password", kRequired),
                             text<&Creds::note>("note", kOptional)}};
    return d;
  }
};

// An absent list leaves the value false without an error.
struct ListQuery {
  bool list = false;
  static const FormDesc& form_schema() {
    static const FormDesc d{{boolean<&ListQuery::list>("list")}};
    return d;
  }
};

TEST(FormPairs, Decoding) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string input;
    P pairs;
  };
  // Empty segments give no pair, but "=v" gives one with an empty name. The first equals sign
  // splits, and splitting comes before percent decoding, so "k%3D=%26" yields "k=" and "&". A
  // broken escape such as "%zz" stays as literal text.
  const std::vector<Case> cases = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"name=a+b%21", {{"name", "a b!"}}},
      {"p=a%2Fb", {{"p", "a/b"}}},
      {"k%3D=%26", {{"k=", "&"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"pct=%", {{"pct", "%"}}},
      {"u=%C3%A9", {{"u", "\xC3\xA9"}}},
      {"u=%FF", {{"u", "\xEF\xBF\xBD"}}},
      {"u=%E2%82", {{"u", "\xEF\xBF\xBD"}}},           // truncated sequence: one replacement
      {"u=%C0%AF", {{"u", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // overlong: each byte replaced
      {"sp= x ", {{"sp", " x "}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_pairs(c.input), c.pairs) << c.input;
}

// Path values differ from form values in two ways: a plus stays a plus, and bytes that are not
// valid UTF-8 give no value instead of replacement characters.
TEST(FormPairs, PathValues) {
  EXPECT_EQ(decode_path_value("a%2Fb"), "a/b");
  EXPECT_EQ(decode_path_value("a+b"), "a+b");
  EXPECT_EQ(decode_path_value("100%"), "100%");
  EXPECT_EQ(decode_path_value("%C3%A9"), "\xC3\xA9");
  EXPECT_FALSE(decode_path_value("%FF").has_value());
  EXPECT_FALSE(decode_path_value("%ED%A0%80").has_value());  // surrogate
}

TEST(FormDecode, Records) {
  // Required means present, not filled in: empty values pass, and the absent optional note reads
  // as empty.
  auto both_empty = decode<Creds>("username=&password=");
  ASSERT_TRUE(both_empty.has_value());
  EXPECT_EQ(both_empty->username, "");
  EXPECT_EQ(both_empty->password, "");
  EXPECT_EQ(both_empty->note, "");

  // Unknown names are skipped and the order of pairs is free.
  auto full = decode<Creds>("other=1&password=p%20w&username=u&note=n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, "p w");
  EXPECT_EQ(full->note, "n");

  struct Refusal {
    std::string input;
    std::string message;
  };
  // Names match case-sensitively, so "Username" counts as unknown and username is reported
  // missing. A repeated field is refused rather than letting the first or last value win.
  const std::vector<Refusal> refusals = {
      {"username=u", "missing field `password`"},
      {"Username=u&password=p", "missing field `username`"},
      {"", "missing field `username`"},
      {"username=a&username=b&password=p", "duplicate field `username`"},
      {"username=a&password=p&password=q", "duplicate field `password`"},
  };
  for (const auto& r : refusals) {
    auto got = decode<Creds>(r.input);
    ASSERT_FALSE(got.has_value()) << r.input;
    EXPECT_EQ(got.error().message, r.message) << r.input;
  }
}

TEST(FormDecode, BooleanField) {
  EXPECT_FALSE(decode<ListQuery>("")->list);
  EXPECT_FALSE(decode<ListQuery>("other=x")->list);
  EXPECT_TRUE(decode<ListQuery>("list=true")->list);
  EXPECT_FALSE(decode<ListQuery>("list=false")->list);
  // Only lowercase true and false are accepted; "list=" and a bare "list" both carry an empty
  // value, which is refused.
  for (std::string bad : {"list=TRUE", "list=yes", "list=", "list"}) {
    auto got = decode<ListQuery>(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, "list: provided string was not `true` or `false`") << bad;
  }
  auto twice = decode<ListQuery>("list=true&list=false");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `list`");
}

}  // namespace
}  // namespace qm::form
