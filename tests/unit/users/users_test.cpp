/*
 * Exercises account creation, sign-in, password change, listing and first-master set-up against a
 * migrated database, after one table test of the name helpers that needs no database. The
 * fixture's create() and sign_in() block on coroutines run by the runtime's workers, and other
 * calls go straight to the user functions on the same pool. Damaged key columns are produced with
 * raw SQL. Results nest: the outer layer tells error from success, and for lookups, sign-in and
 * set-up an inner optional tells whether there was anything to return.
 */
#include "users/users.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "crypto/x25519.hpp"
#include "unit/users/fixture.hpp"
#include "users/names.hpp"

namespace qm::users {
namespace {

TEST(UserNames, TrimmingAndLockoutKeys) {
  struct Case {
    std::string_view typed, trimmed, key;
  };
  // In "x\xFF " the space also ends the hex escape, which would otherwise swallow following hex
  // digits. The sigma row needs context-aware lowering: the last capital sigma becomes U+03C2,
  // where a per-character mapping would give U+03C3.
  const Case cases[] = {
      {"  alice\t\n", "alice", "alice"},
      {"\u00A0\u3000Alice\u2003", "Alice", "alice"},  // no-break, ideographic and em spaces
      {" ALICE B ", "ALICE B", "alice b"},            // inner space kept
      {"   ", "", ""},
      {"", "", ""},
      {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u0130stanbul", "\u0130stanbul", "i\u0307stanbul"},  // full mapping, root locale
      {"x\xFF ", "x\xFF", "x\uFFFD"},                        // invalid byte kept, then replaced
      {"\u200Bbob", "\u200Bbob", "\u200Bbob"},               // zero-width space is not White_Space
  };
  // Both helpers get the raw typed text, so lockout_key has to trim for itself: " ALICE B " must
  // give "alice b" without a prior trim_white_space call.
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.typed), c.trimmed) << c.typed;
    EXPECT_EQ(lockout_key(c.typed), c.key) << c.typed;
  }
}

class UsersTest : public test::DatabaseFixture {
 protected:
  // The views stay valid for the coroutine because await() blocks until it has finished. On
  // success the string is the new user's id.
  AppResult<std::string> create(std::string_view name, std::string_view password, bool master = false) {
    return await(create_user(*pool_, name, password, master));
  }
  // A refusal comes back as nullopt, while an error also fails the test here.
  // EXPECT_FALSE(sign_in(...)) therefore cannot pass by mistaking an error for a refusal; tests
  // that expect an error call authenticate_user directly.
  std::optional<AuthenticatedUser> sign_in(std::string_view name, std::string_view password) {
    auto r = await(authenticate_user(*pool_, name, password));
    EXPECT_TRUE(r) << r.error().text;
    return r ? std::move(*r) : std::nullopt;
  }
};

TEST_F(UsersTest, CreationRefusalsComeInTheirOrder) {
  ASSERT_TRUE(create("taken", "password1"));
  struct Case {
    std::string_view name, password, error;
  };
  // The first two rows each break two rules at once, so the text that comes back shows which check
  // ran first.
  const Case cases[] = {
      {" \t ", "short", kUsernameRequired},      // the name is tested before the password
      {"taken", "short", kPasswordTooShort},     // the length before the existence test
      {" taken ", "password1", kUsernameTaken},  // trimmed before the lookup
      {"fresh", "1234567", kPasswordTooShort},   // seven ASCII bytes
  };
  for (const auto& c : cases) {
    auto r = create(c.name, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The one row is "taken" from the start of the test: no refused attempt left anything behind.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 1);
}

TEST_F(UsersTest, NamesAreTrimmedOnceAndComparedExactly) {
  auto id = create("  Bob  ", "password1");
  ASSERT_TRUE(id);
  // 36 characters is the hyphenated UUID form, 32 hex digits and 4 hyphens, as in the absent ids
  // used further down.
  EXPECT_EQ(id->size(), 36u);
  auto row = await(find_user_by_id(*pool_, *id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->username, "Bob");
  EXPECT_EQ((*row)->salt.size(), 32u);
  EXPECT_EQ((*row)->password_hash.size(), 32u);
  EXPECT_EQ((*row)->private_key_enc.size(), 48u);
  EXPECT_EQ((*row)->private_key_nonce.size(), 12u);
  EXPECT_TRUE((*row)->active);
  EXPECT_FALSE((*row)->is_master);

  // Accounts are distinct by exact bytes although lockout_key folds both names to "bob".
  ASSERT_TRUE(create("bob", "password1"));  // other letter case: another user
  EXPECT_TRUE(sign_in("Bob", "password1"));
  EXPECT_FALSE(sign_in(" Bob", "password1"));  // the lookup itself does not trim
  EXPECT_FALSE(sign_in("BOB", "password1"));
}

TEST_F(UsersTest, PasswordsAreBytesUsedAsSent) {
  // U+00E9 takes two bytes in UTF-8, so this just meets the minimum that "1234567" misses by one.
  ASSERT_TRUE(create("u1", "\u00E9\u00E9\u00E9\u00E9"));  // four characters, eight bytes
  ASSERT_TRUE(create("u2", "        "));                  // eight spaces
  EXPECT_TRUE(sign_in("u1", "\u00E9\u00E9\u00E9\u00E9"));
  // The decomposed form looks the same but is twelve bytes, three for each letter with its accent,
  // so it is a different password.
  EXPECT_FALSE(sign_in("u1", "e\u0301e\u0301e\u0301e\u0301"));  // no normalisation
  EXPECT_TRUE(sign_in("u2", "        "));
  EXPECT_FALSE(sign_in("u2", "       "));
}

// A wrong private key could still have the right length, so the pair is proved by using it in a
// key agreement.
TEST_F(UsersTest, AuthenticationUnwrapsTheMatchingPrivateKey) {
  auto id = create("carol", "password1", true);
  ASSERT_TRUE(id);
  auto user = sign_in("carol", "password1");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user_id, *id);
  EXPECT_EQ(user->username, "carol");
  EXPECT_TRUE(user->is_master);
  // The unwrapped secret belongs to the stored public key: both sides agree on a shared secret.
  auto other = crypto::generate_x25519_keypair();
  ASSERT_TRUE(other);
  auto mine = crypto::x25519_shared_secret(user->private_key, other->public_key);
  auto theirs = crypto::x25519_shared_secret(other->secret, user->public_key);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, *theirs);
}

TEST_F(UsersTest, RefusedSignInsAreNoneNotErrors) {
  auto id = create("dave", "password1");
  ASSERT_TRUE(id);
  EXPECT_FALSE(sign_in("nobody", "password1"));
  EXPECT_FALSE(sign_in("dave", "password2"));
  ASSERT_TRUE(await(set_user_active(*pool_, *id, false)));
  EXPECT_FALSE(sign_in("dave", "password1"));
  // Reactivation alone restores access with the old password, so deactivating must leave the
  // credentials intact.
  ASSERT_TRUE(await(set_user_active(*pool_, *id, true)));
  EXPECT_TRUE(sign_in("dave", "password1"));
  // An id without a row is no error.
  EXPECT_TRUE(await(set_user_active(*pool_, "00000000-0000-4000-8000-000000000000", false)));
}

TEST_F(UsersTest, CorruptKeyMaterialIsReportedOnlyAfterThePasswordVerified) {
  ASSERT_TRUE(create("erin", "password1"));
  // substr counts bytes on a blob, so the nonce shrinks from 12 bytes to 11. Each kind of damage
  // gets its own user, which keeps the other columns intact and the expected error unambiguous.
  exec("UPDATE users SET private_key_nonce = substr(private_key_nonce, 1, 11) WHERE username = 'erin'");
  EXPECT_FALSE(sign_in("erin", "wrong-password"));
  auto r = await(authenticate_user(*pool_, "erin", "password1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
  EXPECT_EQ(r.error().text, "corrupt private-key nonce");

  ASSERT_TRUE(create("frank", "password1"));
  // The blob keeps its proper 48 bytes, so the failure comes from decryption and not from a length
  // check.
  exec("UPDATE users SET private_key_enc = zeroblob(48) WHERE username = 'frank'");
  r = await(authenticate_user(*pool_, "frank", "password1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to decrypt private key");

  ASSERT_TRUE(create("gina", "password1"));
  exec("UPDATE users SET public_key = zeroblob(31) WHERE username = 'gina'");
  r = await(authenticate_user(*pool_, "gina", "password1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "corrupt public key");
}

TEST_F(UsersTest, ListingAndCounting) {
  EXPECT_TRUE(await(list_users(*pool_)).value().empty());
  EXPECT_EQ(await(count_users(*pool_)).value(), 0);
  auto a = create("alice", "password1");
  ASSERT_TRUE(a);
  ASSERT_TRUE(create("Bob", "password1", true));
  ASSERT_TRUE(await(set_user_active(*pool_, *a, false)));
  auto rows = await(list_users(*pool_)).value();
  ASSERT_EQ(rows.size(), 2u);
  // 'B' is 0x42 and 'a' is 0x61. Creation order or a case-insensitive sort would both put alice
  // first.
  EXPECT_EQ(rows[0].username, "Bob");  // byte order: upper case first
  EXPECT_TRUE(rows[0].is_master);
  EXPECT_EQ(rows[1].username, "alice");
  EXPECT_FALSE(rows[1].active);
  // The deactivated user still counts, just as it is still listed.
  EXPECT_EQ(await(count_users(*pool_)).value(), 2);
}

TEST_F(UsersTest, PasswordChangeKeepsTheKeyPair) {
  auto id = create("hank", "password1");
  ASSERT_TRUE(id);
  auto before = sign_in("hank", "password1");
  ASSERT_TRUE(before);

  struct Case {
    std::string_view current, next, error;
  };
  const Case refusals[] = {
      {"wrong-one", "short", kCurrentPasswordIncorrect},  // the current password is tested first
      {"password1", "short", kNewPasswordTooShort},
  };
  for (const auto& c : refusals) {
    auto r = await(change_password(*pool_, *id, c.current, c.next));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(r.error().text, c.error);
  }
  // Neither refusal may have touched the stored credentials.
  EXPECT_TRUE(sign_in("hank", "password1"));

  ASSERT_TRUE(await(change_password(*pool_, *id, "password1", "password2")));
  EXPECT_FALSE(sign_in("hank", "password1"));
  auto after = sign_in("hank", "password2");
  ASSERT_TRUE(after);
  // The decrypted keys are compared, since a change of password must not cost the user the
  // existing key pair.
  EXPECT_EQ(after->private_key, before->private_key);
  EXPECT_EQ(after->public_key, before->public_key);

  // The same password again still draws a new salt, so the stored hash changes.
  auto old_row = await(find_user_by_id(*pool_, *id)).value().value();
  ASSERT_TRUE(await(change_password(*pool_, *id, "password2", "password2")));
  auto new_row = await(find_user_by_id(*pool_, *id)).value().value();
  EXPECT_NE(old_row.salt, new_row.salt);
  EXPECT_NE(old_row.password_hash, new_row.password_hash);
  // Signing in again shows that the new salt and hash were stored as a matching set.
  EXPECT_TRUE(sign_in("hank", "password2"));

  // An unknown id is an error here, unlike in set_user_active, which accepts the same id.
  auto missing =
      await(change_password(*pool_, "00000000-0000-4000-8000-000000000000", "password2", "password3"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppError::Kind::NotFound);
}

// Both set-ups run concurrently on the runtime's workers: the first to pass the write gate creates
// the master, the other finds a user and creates nothing.
class ConcurrentSetUp : public UsersTest,
                        public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(ConcurrentSetUp, CreatesExactlyOneMaster) {
  std::vector<std::future<AppResult<std::optional<std::string>>>> running;
  const std::string names[] = {GetParam().first, GetParam().second};  // outlive both tasks
  // Both tasks are spawned before either is waited for; going through await() would run them one
  // after the other.
  for (const std::string& name : names)
    running.push_back(boost::asio::co_spawn(
        rt::next_context(), create_first_master(*pool_, name, "password1"), boost::asio::use_future));
  std::vector<AppResult<std::optional<std::string>>> results;
  // Every get() must come before any ASSERT that could leave the test, because an early return
  // would destroy the names while a task may still be reading them.
  for (auto& f : running) results.push_back(f.get());
  ASSERT_EQ(results.size(), 2u);
  int created = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().text;  // the late one is "a user exists", never a refusal
    created += r->has_value() ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users WHERE is_master = 1"), 1);
  // Together with the master count this rules out a loser stored as an ordinary user.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 1);
}

// With distinct names a uniqueness rule on usernames could not stop a second account, so only the
// gate can. With "admin" and " admin " the late task meets its own name already stored and must
// still return an empty result, not kUsernameTaken.
INSTANTIATE_TEST_SUITE_P(Names, ConcurrentSetUp,
                         ::testing::Values(std::pair<std::string, std::string>{"first", "second"},
                                           std::pair<std::string, std::string>{"admin", " admin "}),
                         [](const auto& info) { return info.index == 0 ? "distinct" : "same_after_trim"; });

TEST_F(UsersTest, SetUpIsClosedOnceAUserExists) {
  // This user is not a master, so any existing user closes set-up, not just a master.
  ASSERT_TRUE(create("someone", "password1"));
  // Once a user exists, set-up creates nothing even with valid input, and a taken name is no refusal.
  auto late = await(create_first_master(*pool_, "third", "password1"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  auto same = await(create_first_master(*pool_, "someone", "password1"));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 1);
  // Its refusals are those of account creation.
  auto bad = await(create_first_master(*pool_, " ", "password1"));
  // The blank name is refused although a user exists, so input is validated before the
  // existing-user case yields its empty result.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, kUsernameRequired);
}

}  // namespace
}  // namespace qm::users
