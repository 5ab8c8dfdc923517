/*
 * Checks how URL-encoded form bodies are decoded into the GUI's form structs. A table drives
 * form::decode for the listed types with an empty body and compares the error text, then single
 * calls cover the second required field, percent and plus decoding, and absent optional fields.
 */
#include "web/forms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::web {
namespace {

// Required fields of every GUI form, and that each optional one defaults to the empty text.
TEST(GuiForms, RequiredFields) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(std::string_view)> decode;
    std::string missing_for_empty;  // "" when an empty body decodes
  };
  // The argument serves only to carry the form type. The inner lambda captures nothing, and it
  // turns a decode result into nullopt on success or the error message on failure, so that forms
  // of different types fit one table.
  auto run = [](auto tag) {
    using T = decltype(tag);
    return [](std::string_view in) -> std::optional<std::string> {
      auto r = form::decode<T>(in);
      if (r) return std::nullopt;
      return r.error().message;
    };
  };
  const std::vector<Case> cases = {
      {"Credentials", run(Credentials{}), "missing field `username`"},
      {"ShareForm", run(ShareForm{}), "missing field `key`"},
      {"InitForm", run(InitForm{}), ""},
      {"PasswordForm", run(PasswordForm{}), "missing field `current`"},
      {"RetentionForm", run(RetentionForm{}), ""},
      {"VaultForm", run(VaultForm{}), "missing field `name`"},
      {"AssignForm", run(AssignForm{}), "missing field `username`"},
      {"RevokeForm", run(RevokeForm{}), "missing field `user_id`"},
      {"SecretForm", run(SecretForm{}), "missing field `path`"},
      {"PathParam", run(PathParam{}), ""},
      {"TokenForm", run(TokenForm{}), ""},
      {"ApproleForm", run(ApproleForm{}), "missing field `name`"},
  };
  // Success becomes the empty text through value_or, which is why "" in the table means that an
  // empty body decodes.
  for (const auto& c : cases) EXPECT_EQ(c.decode("").value_or(""), c.missing_for_empty) << c.name;

  // With the first required field present, the error moves on to the next one, which the empty
  // body could not show.
  EXPECT_EQ(form::decode<Credentials>("username=u").error().message, "missing field `password`");
  EXPECT_EQ(form::decode<PasswordForm>("current=a").error().message, "missing field `new_password`");
  EXPECT_EQ(form::decode<AssignForm>("username=a").error().message, "missing field `role`");
  EXPECT_EQ(form::decode<SecretForm>("path=a").error().message, "missing field `data`");

  auto vault = form::decode<VaultForm>("name=a+b%21");
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(vault->name, "a b!");
  EXPECT_EQ(vault->description, "");
  // A line break in a text area arrives as %0D%0A and must come out as both characters. The hours
  // stay text at this stage, and an empty value such as allowed_ips is accepted.
  auto token =
      form::decode<TokenForm>("access=ro&allowed_paths=a%0D%0Ab&ttl_hours=2&allowed_ips=&display_name=x");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->allowed_paths, "a\r\nb");
  EXPECT_EQ(token->access, "ro");
  EXPECT_EQ(token->ttl_hours, "2");
  EXPECT_EQ(token->display_name, "x");
  EXPECT_EQ(form::decode<PathParam>("path=a%2Fb")->path, "a/b");
}

}  // namespace
}  // namespace qm::web
