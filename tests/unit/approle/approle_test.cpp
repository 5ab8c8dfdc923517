/*
 * Checks AppRoles from the form fields to the minted token. Two tests call the parsing helpers
 * without a database. The others use ApproleStore, which sets up a user and two vaults, or
 * ApproleLogin, which adds a role with a secret id on top. The usual path is to create a role in
 * vault A, find its ids by name, issue a secret id, log in with the pair, and then read the tables
 * with SQL to see what was stored or left alone. Most refusal cases also count rows, since a
 * refused call must not mint a token.
 */
#include "approle/approle.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/hash.hpp"
#include "platform/codec/random.hpp"
#include "tokens/tokens.hpp"
#include "unit/users/fixture.hpp"
#include "vault/vaults.hpp"

namespace qm::approle {
namespace {

// Test SQL built from generated ids and hashes.
template <class... Parts>
std::string fmt_sql(const Parts&... parts) {
  // The fold appends the parts in argument order. Nothing is escaped, so a part containing a quote
  // would break the statement; the ids and hex digests passed here contain none.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Blanks around the number and one leading plus are accepted. Zero, signs without digits,
// fractions, exponents and units give no value, and so does a number too large to be held in
// seconds.
TEST(ApproleForm, TtlHours) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  // The largest whole number of hours whose seconds still fit: 2562047788015215 hours are
  // 9223372036854774000 seconds, 1807 below the limit. One more hour adds 3600 and no longer fits.
  constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3600;
  // Case keeps only a string_view, so these texts need names of their own; a temporary would be
  // gone before the loop reads it.
  const std::string max_hours = std::to_string(kMaxHours);
  const std::string past_max = std::to_string(kMaxHours + 1);
  const Case cases[] = {
      {"24", 86400},
      {"+24", 86400},
      {" 24\t", 86400},
      {"1", 3600},
      {max_hours, kMaxHours * 3600},
      {past_max, std::nullopt},  // the product would not fit
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"+-1", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"12h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ttl_seconds_from_hours(c.text), c.seconds) << "'" << c.text << "'";
}

// Only a lower-case ro, after trimming, means read-only. Any other text gives write access,
// including the empty one and read-only spelled out, so code that builds the field must send
// exactly ro.
TEST(ApproleForm, AccessAndStoredLists) {
  EXPECT_FALSE(writable_from_access("ro"));
  EXPECT_FALSE(writable_from_access(" ro \r\n"));
  for (std::string_view rw : {"rw", "RO", "", "r o", "read-only"})
    EXPECT_TRUE(writable_from_access(rw)) << rw;

  // Contains a quote, a backslash and a tab, the characters that JSON must escape, so that writing
  // and reading back are both tested.
  const std::vector<std::string> entries = {"app/*", "quote\"back\\slash", "tab\t"};
  EXPECT_EQ(json_string_list(entries), R"(["app/*","quote\"back\\slash","tab\t"])");
  EXPECT_EQ(json_string_list({}), "[]");
  EXPECT_EQ(parse_string_list(json_string_list(entries)), entries);
  // An empty array is a valid empty list and must stay distinct from the missing value that
  // damaged text gives. One element that is not a string spoils the whole list; it is not skipped.
  EXPECT_EQ(parse_string_list("[]"), std::vector<std::string>{});
  for (std::string_view bad : {"", "*", "[1]", R"(["a",null])", R"({"a":"b"})", "\"a\"", "[\"a\""})
    EXPECT_EQ(parse_string_list(bad), std::nullopt) << bad;
}

// Holds two vaults so that tests can try to reach a role of vault A through vault B.
class ApproleStore : public test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    // The key must be filled before new_vault uses it, and it has to stay the same afterwards
    // because logins are given it again.
    codec::random_bytes(master_.span());
    // Both vaults and all roles name u1 as their creator. The key columns get one-byte fillers.
    exec(
        "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
        "private_key_nonce) "
        "VALUES ('u1', 'alice', x'00', x'00', x'00', x'00', x'00')");
    vault_a_ = new_vault("alpha");
    vault_b_ = new_vault("beta");
  }

  std::string new_vault(std::string_view name) {
    // The error text is streamed only when the expectation fails, so error() is not touched on
    // success. A failed creation returns an empty id and lets the test go on.
    auto id = await(vault::create_vault(*pool_, master_, name, "", "u1"));
    EXPECT_TRUE(id) << id.error().text;
    return id.value_or("");
  }

  // The query must name its column v. No row and a NULL value both come back as nullopt, while a
  // failed query also fails the test.
  std::optional<std::string> text(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    auto row = st->first([](const db::Statement& s) { return s.opt_text("v"); });
    EXPECT_TRUE(row) << row.error().message;
    return row && *row ? **row : std::nullopt;
  }

  AppResult<void> create(std::string vault_id, std::string name, std::vector<std::string> paths = {},
                         std::vector<std::string> ips = {}, std::optional<std::int64_t> ttl = std::nullopt,
                         bool writable = true) {
    return await(create_approle(*pool_, NewApprole{std::move(vault_id), std::move(name), std::move(paths),
                                                   std::move(ips), ttl, writable, "u1"}));
  }

  // The one AppRole of `vault_id` named `name`: (id, role_id).
  std::pair<std::string, std::string> ids_of(std::string_view name) {
    // Searches vault_a_ alone, so roles created in vault_b_ are not found. If the name is missing,
    // the test is marked as failed and goes on with two empty ids.
    auto roles = await(list_vault_approles(*pool_, vault_a_));
    EXPECT_TRUE(roles);
    for (const auto& r : roles.value_or(std::vector<storage::ApproleSummaryRow>{}))
      if (r.name == name) return {r.id, r.role_id};
    ADD_FAILURE() << "no role " << name;
    return {};
  }

  Key master_;
  std::string vault_a_, vault_b_;
};

TEST_F(ApproleStore, CreateStoresTrimmedNameListsAndPolicy) {
  // The name ends in an ideographic space, U+3000, so trimming has to cover Unicode white space
  // and not just ASCII blanks.
  ASSERT_TRUE(create(vault_a_, "  deployer \u3000", {}, {}, 86400, false));
  ASSERT_TRUE(create(vault_a_, "reader", {"app/*", "db/x"}, {"10.0.0.0/8"}));

  auto roles = await(list_vault_approles(*pool_, vault_a_));
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  auto [id, role_id] = ids_of("deployer");
  EXPECT_NE(id, role_id);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(role_id.size(), 36u);
  // Joins the columns into one text for a single comparison. An empty path list is stored as a
  // list holding a star, whereas an empty address list stays empty.
  EXPECT_EQ(text("SELECT allowed_paths || '|' || allowed_ips || '|' || token_ttl || '|' || writable AS v "
                 "FROM approles WHERE name = 'deployer'"),
            R"(["*"]|[]|86400|0)");
  // In SQL, joining with NULL makes the whole text NULL, so the missing token_ttl is replaced by a
  // word first.
  EXPECT_EQ(text("SELECT allowed_paths || '|' || allowed_ips || '|' || coalesce(token_ttl, 'NULL') || '|' || "
                 "writable || '|' || created_by AS v FROM approles WHERE name = 'reader'"),
            R"(["app/*","db/x"]|["10.0.0.0/8"]|NULL|1|u1)");
  auto other = await(list_vault_approles(*pool_, vault_b_));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(ApproleStore, NameRefusals) {
  struct Case {
    std::string vault;
    std::string name;
    // No value means that the creation must succeed.
    std::optional<std::string> refusal;
  };
  ASSERT_TRUE(create(vault_a_, "ci"));
  const Case cases[] = {
      {vault_a_, " \t\n", "role name is required"},
      {vault_a_, "", "role name is required"},
      {vault_a_, "ci", "a role with that name already exists"},
      {vault_b_, "  ci  ", "a role with that name already exists"},  // names are unique across vaults
      {vault_b_, "CI", std::nullopt},                                // letter case counts
  };
  for (const auto& c : cases) {
    auto r = create(c.vault, c.name);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(r.error().text, *c.refusal);
  }
  // The first ci and the upper-case CI; the refused attempts added no row.
  EXPECT_EQ(count("SELECT count(*) AS n FROM approles"), 2);
}

// A secret id can be issued only through the vault that owns the role. A second one is added
// beside the first, and deleting the role removes both.
TEST_F(ApproleStore, SecretIdsAreScopedToTheVaultAndGoWithTheirRole) {
  ASSERT_TRUE(create(vault_a_, "ci"));
  auto [id, role_id] = ids_of("ci");

  // Two layers: the outer one reports a failed call, and the inner one is empty when the vault has
  // no such role.
  auto first = await(issue_secret_id(*pool_, vault_a_, id));
  auto second = await(issue_secret_id(*pool_, vault_a_, id));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*first)->role_id, role_id);
  EXPECT_EQ((*first)->secret_id.size(), 43u);
  EXPECT_NE((*first)->secret_id, (*second)->secret_id);
  EXPECT_EQ(count("SELECT count(*) AS n FROM approle_secrets"), 2);
  // Only the hash is stored.
  EXPECT_EQ(count(fmt_sql("SELECT count(*) AS n FROM approle_secrets WHERE secret_id_hash = '",
                          crypto::sha256_hex((*first)->secret_id), "'")),
            1);

  // Through another vault: nothing issued, nothing deleted.
  auto foreign = await(issue_secret_id(*pool_, vault_b_, id));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  // Deleting through the wrong vault reports success although nothing matched, so only the counts
  // below show that the role survived. An unknown role id is treated the same way at the end.
  ASSERT_TRUE(await(delete_approle(*pool_, vault_b_, id)));
  EXPECT_EQ(count("SELECT count(*) AS n FROM approle_secrets"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM approles"), 1);

  ASSERT_TRUE(await(delete_approle(*pool_, vault_a_, id)));
  EXPECT_EQ(count("SELECT count(*) AS n FROM approles"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM approle_secrets"), 0);
  ASSERT_TRUE(await(delete_approle(*pool_, vault_a_, "no-such-role")));
}

class ApproleLogin : public ApproleStore {
 protected:
  // A role of vault A with one secret id: (role_id, secret_id).
  std::pair<std::string, std::string> role_with_secret(std::string name, std::optional<std::int64_t> ttl,
                                                       bool writable) {
    // Each role gets the same path and address, which the test of the minted token compares with
    // what the token carries.
    EXPECT_TRUE(create(vault_a_, name, {"app/*"}, {"192.0.2.1"}, ttl, writable));
    auto [id, role_id] = ids_of(name);
    auto issued = await(issue_secret_id(*pool_, vault_a_, id));
    EXPECT_TRUE(issued && *issued);
    // Falls back to an empty secret id if issuing failed, so that a missing value is not
    // dereferenced.
    return {role_id, issued && *issued ? (*issued)->secret_id : ""};
  }

  AppResult<LoginResult> login(std::string role_id, std::string secret_id) {
    return await(approle_login(*pool_, master_, std::move(role_id), std::move(secret_id)));
  }
};

// A secret id is not used up by a login: the same pair works twice, gives two different tokens and
// leaves one secret row.
TEST_F(ApproleLogin, MintsATokenWithTheRolePolicyEachTime) {
  auto [role_id, secret_id] = role_with_secret("ci", 3600, false);
  auto one = login(role_id, secret_id);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_TRUE(one->client_token.starts_with("qm."));
  // Three characters of prefix and 43 more, the same length as a secret id.
  EXPECT_EQ(one->client_token.size(), 46u);
  EXPECT_EQ(one->policies, std::vector<std::string>{"app/*"});
  EXPECT_EQ(one->token_ttl, 3600);
  EXPECT_NE(text("SELECT last_used_at AS v FROM approle_secrets"), std::nullopt);

  auto two = login(role_id, secret_id);
  ASSERT_TRUE(two);
  EXPECT_NE(one->client_token, two->client_token);
  EXPECT_EQ(count("SELECT count(*) AS n FROM api_tokens"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM approle_secrets"), 1);

  // Takes the token text as the client holds it, despite the name.
  auto info = await(tokens::find_token_by_hash(*pool_, one->client_token));
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->vault_id, vault_a_);
  EXPECT_EQ(info->display_name, "ci");
  EXPECT_EQ(info->allowed_paths, std::vector<std::string>{"app/*"});
  EXPECT_EQ(info->allowed_ips, std::vector<std::string>{"192.0.2.1"});
  EXPECT_TRUE(info->expires_at);
  EXPECT_TRUE(info->renewable);
  // Both values come from the role: its creator becomes the creator of the token, and the false
  // passed for writable is stored as 0.
  EXPECT_EQ(
      text(fmt_sql("SELECT created_by || '|' || writable AS v FROM api_tokens WHERE id = '", info->id, "'")),
      "u1|0");
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log"), 0);
}

TEST_F(ApproleLogin, RefusalsChangeNothing) {
  auto [role_id, secret_id] = role_with_secret("ci", std::nullopt, true);
  auto [other_role, other_secret] = role_with_secret("other", std::nullopt, true);
  std::string upper = role_id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::pair<std::string, std::string> refused[] = {
      {role_id, other_secret},  // a secret id of another role
      {other_role, secret_id},
      {role_id, secret_id + "x"},
      {upper, secret_id},  // role ids compare exactly
      {"", ""},
  };
  // The first two pairs join ids that are each valid with a different partner, so the secret must
  // be checked against its own role. All refusals share one error kind.
  for (const auto& [r, s] : refused) {
    auto result = login(r, s);
    ASSERT_FALSE(result) << r;
    EXPECT_EQ(result.error().kind, AppError::Kind::PermissionDenied);
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM api_tokens"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM approle_secrets WHERE last_used_at IS NOT NULL"), 0);
}

TEST_F(ApproleLogin, DamagedStoredListsRefuseTheLoginAndMintNothing) {
  for (std::string_view damage : {"UPDATE approles SET allowed_paths = 'not json'",
                                  "UPDATE approles SET allowed_ips = '[1,2]'"}) {
    // Role names are unique, so the role of the previous round must go before ci can be created
    // again.
    exec("DELETE FROM approles");
    auto [role_id, secret_id] = role_with_secret("ci", std::nullopt, true);
    // The damage comes after the secret id was issued, so that the login is the step that meets
    // it.
    exec(std::string(damage));
    auto result = login(role_id, secret_id);
    ASSERT_FALSE(result) << damage;
    EXPECT_EQ(result.error().kind, AppError::Kind::Internal);
    // Searching backwards from position 0 can only match at the start, so this tests that the
    // message begins with the word.
    EXPECT_EQ(result.error().text.rfind("corrupt", 0), 0u);
    EXPECT_EQ(count("SELECT count(*) AS n FROM api_tokens"), 0);
  }
}

// Once the secret has been accepted, its use stays recorded even if the login then fails, unlike
// in RefusalsChangeNothing, where the secret itself is refused. The third lifetime still fits in
// 64 bits, but the expiry it leads to is out of range and counts as a bad request.
TEST_F(ApproleLogin, FailuresAfterTheSecretCheckLeaveTheUseRecordedAndNoToken) {
  struct Case {
    std::string_view name;
    std::string_view damage;  // SQL run before the login
    AppError::Kind kind;
  };
  const Case cases[] = {
      {"no-escrow", "UPDATE vaults SET vault_key_enc_master = NULL", AppError::Kind::Internal},
      {"bad-nonce", "UPDATE vaults SET vault_key_nonce_master = x'0011'", AppError::Kind::Internal},
      {"past-9999", "UPDATE approles SET token_ttl = 9000000000000000000", AppError::Kind::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // role_with_secret and ids_of read vault_a_, so replacing it moves the whole round to a fresh
    // vault that earlier damage has not touched.
    vault_a_ = new_vault(c.name);
    auto [role_id, secret_id] = role_with_secret(std::string(c.name), std::nullopt, true);
    exec(fmt_sql("UPDATE approle_secrets SET last_used_at = NULL"));
    // Limits the damage to this round's vault. A vault is found by its own id, a role by its
    // vault_id.
    exec(fmt_sql(c.damage, " WHERE ", c.damage.starts_with("UPDATE vaults") ? "id" : "vault_id", " = '",
                 vault_a_, "'"));
    auto result = login(role_id, secret_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(count("SELECT count(*) AS n FROM api_tokens"), 0);
    EXPECT_EQ(
        count(fmt_sql("SELECT count(*) AS n FROM approle_secrets s JOIN approles r ON r.id = s.approle_id "
                      "WHERE r.vault_id = '",
                      vault_a_, "' AND s.last_used_at IS NOT NULL")),
        1);
  }
}

}  // namespace
}  // namespace qm::approle
