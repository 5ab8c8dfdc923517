/*
 * Checks how failed sign-ins lock an account, how the table of attempts stays bounded, and how
 * browser sessions are created, found, ended and guarded. The lockout tests pass an explicit time
 * to each call, so they need neither database nor waiting. The session tests build an AppState on
 * the fixture's pool, create and authenticate a user, open a session and look it up again through
 * a cookie header. A session exists twice, as a gui_sessions row and as an entry in the state's
 * map, and both sides must agree after creation and removal.
 */
#include <gtest/gtest.h>

#include "auth/guards.hpp"
#include "auth/lockout.hpp"
#include "crypto/hash.hpp"
#include "state/app_state.hpp"
#include "unit/users/fixture.hpp"
#include "users/users.hpp"

namespace qm::auth {
namespace {

// Counts the entries in memory, including expired ones, and not the database rows. The read access
// obtained here lasts until the coroutine ends.
boost::asio::awaitable<std::size_t> session_count(AppState& state) {
  auto sessions = co_await state.sessions.read();
  co_return sessions->size();
}

// Times are offsets from one fixed instant, which keeps the lockout arithmetic independent of the
// real clock. The result is dereferenced unchecked, so offsets must stay within the representable
// range.
UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *UtcTime::from_unix(1'800'000'000 + seconds, nanos);
}

TEST(Lockout, MinutesShownRoundUpFromWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;  // time left = seconds + nanos
    std::optional<std::uint64_t> minutes;
  };
  // While time is left, the answer is the whole seconds divided by 60, plus one: 899.5 s gives 14
  // + 1 = 15, and exactly 900 s gives 15 + 1 = 16.
  const Case cases[] = {
      {899, 500'000'000, 15}, {900, 0, 16}, {60, 0, 2},           {59, 900'000'000, 1},
      {0, 500'000'000, 1},    {0, 1, 1},    {0, 0, std::nullopt},  // a lock ending now no longer refuses
      {-5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The clock starts at a fraction on purpose. With 59.9 s left, the lock ends at 60.1 s, and
    // subtracting only the second fields would give 60 and so 2 minutes instead of 1.
    const UtcTime now = at(0, 200'000'000);
    LoginAttempt a;
    a.locked_until = *now.plus_seconds(c.seconds)->plus_nanoseconds(c.nanos);
    EXPECT_EQ(lockout_minutes_left(a, now), c.minutes) << c.seconds << "." << c.nanos;
  }
  // An attempt that was never locked has no end and so no minutes.
  EXPECT_EQ(lockout_minutes_left(LoginAttempt{}, at(0)), std::nullopt);
}

TEST(Lockout, CountingLocksAtTheLimitAndStartsOver) {
  LoginAttempt a;
  for (int i = 1; i <= 4; ++i) {
    count_failed_sign_in(a, at(0), 5, 15);
    EXPECT_EQ(a.failed_count, static_cast<std::uint32_t>(i));
    EXPECT_FALSE(a.locked_until);
  }
  // The fifth failure reaches the limit: the lock runs 15 * 60 = 900 s from this failure, and the
  // counter returns to zero.
  count_failed_sign_in(a, at(0), 5, 15);
  EXPECT_EQ(a.failed_count, 0u);
  EXPECT_EQ(a.locked_until, at(900));
  // One nanosecond into the lock just under 900 s remain, so 899 whole seconds show as 15 minutes.
  EXPECT_EQ(lockout_minutes_left(a, at(0, 1)), 15u);

  // After the lock, counting starts from the first failure again; the stale end stays.
  count_failed_sign_in(a, at(1000), 5, 15);
  EXPECT_EQ(a.failed_count, 1u);
  EXPECT_EQ(a.locked_until, at(900));
  // The old end at 900 lies before 1000, so it refuses nothing although it is still set. Callers
  // must compare it with the time, not merely test whether it is present.
  EXPECT_EQ(lockout_minutes_left(a, at(1000)), std::nullopt);

  // Limits 0 and 1 lock at every failure; 0 minutes locks until now, which refuses nothing.
  for (std::uint32_t limit : {0u, 1u}) {
    LoginAttempt b;
    count_failed_sign_in(b, at(0), limit, 15);
    EXPECT_EQ(b.failed_count, 0u);
    EXPECT_EQ(b.locked_until, at(900));
  }
  LoginAttempt z;
  count_failed_sign_in(z, at(0), 1, 0);
  EXPECT_EQ(z.locked_until, at(0));
  EXPECT_EQ(lockout_minutes_left(z, at(0)), std::nullopt);

  // A lock end beyond the representable range is clamped to its last instant.
  LoginAttempt big;
  // These minutes times 60 do not fit in 64 bits, so the end has to be limited without letting the
  // product wrap into an early time.
  count_failed_sign_in(big, at(0), 1, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(big.locked_until);
  EXPECT_EQ(big.locked_until->unix_seconds(), UtcTime::kMaxSeconds);
}

LockoutDigest digest_of(std::string_view name) {
  return lockout_digest(name);
}

// Counts one failure for `name` in the table at `now` with the default limits (5, 15 minutes).
bool fail(LockoutTable& table, std::string_view name, UtcTime now) {
  // The same instant serves the table, which needs it to tell which locks are in force, and the
  // counting. The result is false when the table could not take the name.
  return table.update(digest_of(name), now, [&](LoginAttempt& a) { count_failed_sign_in(a, now, 5, 15); });
}

TEST(LockoutTable, BoundedAndALockInForceSurvivesAFloodOfNewNames) {
  LockoutTable table(4);
  // The fifth failure comes at second 4, so the lock lasts until second 904.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(table, "victim", at(i)));
  ASSERT_TRUE(lockout_minutes_left(*table.find(digest_of("victim")), at(10)));
  ASSERT_TRUE(fail(table, "old", at(20)));
  ASSERT_TRUE(fail(table, "older-than-new", at(21)));

  // A flood of new names keeps the table at its bound and drops the oldest unlocked entries first.
  for (int i = 0; i < 1000; ++i) {
    // The first flood name fills the fourth place, the second pushes out "old" and the third
    // "older-than-new". After that the flood names displace each other.
    ASSERT_TRUE(fail(table, "flood-" + std::to_string(i), at(30)));
    ASSERT_LE(table.size(), 4u);
  }
  EXPECT_FALSE(table.find(digest_of("old")));
  EXPECT_FALSE(table.find(digest_of("older-than-new")));
  // Three places remain beside the victim, and they hold 997 to 999. All flood names carry the
  // same time, so among equals the one that arrived first goes first.
  EXPECT_TRUE(table.find(digest_of("flood-999")));
  EXPECT_TRUE(table.find(digest_of("flood-997")));
  EXPECT_FALSE(table.find(digest_of("flood-996")));
  // The lock is still there, with its minutes.
  const LoginAttempt* victim = table.find(digest_of("victim"));
  // At second 30, 874 s of the lock remain: 14 full minutes plus one makes 15.
  ASSERT_TRUE(victim);
  EXPECT_EQ(lockout_minutes_left(*victim, at(30)), 15u);

  // Failures of a name already present never drop anything.
  ASSERT_TRUE(fail(table, "flood-999", at(40)));
  EXPECT_EQ(table.size(), 4u);
  EXPECT_TRUE(table.find(digest_of("flood-997")));

  // A success (erase) frees room without dropping.
  table.erase(digest_of("flood-999"));
  EXPECT_EQ(table.size(), 3u);
}

TEST(LockoutTable, FullOfLocksInForceTakesNoNewKeyUntilTheFirstLockEnds) {
  LockoutTable table(2);
  // Five failures lock each name: "a" until second 900 and "b" until 960. At second 100 neither
  // entry may be given up.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fail(table, "a", at(0)));
    ASSERT_TRUE(fail(table, "b", at(60)));
  }
  EXPECT_FALSE(table.has_room(digest_of("new"), at(100)));
  // The update reports false and leaves the table as it was, so the caller learns that this
  // failure was not counted.
  EXPECT_FALSE(fail(table, "new", at(100)));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.has_room(digest_of("a"), at(100)));  // its own entry needs no room
  EXPECT_EQ(table.earliest_lock_end(), at(900));

  // Once the first lock has ended, that entry may go for a new one; the other lock stays.
  EXPECT_TRUE(table.has_room(digest_of("new"), at(900)));
  ASSERT_TRUE(fail(table, "new", at(900)));
  EXPECT_FALSE(table.find(digest_of("a")));
  EXPECT_TRUE(table.find(digest_of("b")));
}

class SessionsTest : public test::DatabaseFixture {
 protected:
  // The base class goes first because the state is built on its pool. TearDown runs in the reverse
  // order and releases the state before the fixture below it.
  void SetUp() override {
    DatabaseFixture::SetUp();
    state_ = new_app_state(pool_, Config{});
  }
  void TearDown() override {
    state_.reset();
    DatabaseFixture::TearDown();
  }
  // Authenticates after creating, since a session needs the full AuthenticatedUser with its
  // private key. An error and a refused password both make value() throw.
  AuthenticatedUser user(std::string_view name, bool master) {
    EXPECT_TRUE(await(users::create_user(*pool_, name, "password1", master)));
    return await(users::authenticate_user(*pool_, name, "password1")).value().value();
  }
  // Creation can fail with an error or succeed without a token when the account is refused. Both
  // record a failure here and return an empty string, so the test goes on.
  std::string session(const AuthenticatedUser& u, std::optional<std::string> ip = "127.0.0.1") {
    auto token = await(create_gui_session(*state_, u, ip));
    EXPECT_TRUE(token && *token) << (token ? "no session" : token.error().text);
    return token && *token ? **token : "";
  }
  std::optional<AuthenticatedUser> lookup(std::vector<http::Header> headers) {
    return await(current_gui_session(*state_, headers));
  }
  // Another cookie stands in front, so the lookup has to split the field and cannot just match its
  // beginning.
  static std::vector<http::Header> cookie(const std::string& token) {
    return {{"cookie", "theme=dark; qm_session=" + token}};
  }

  std::shared_ptr<AppState> state_;
};

TEST_F(SessionsTest, CreationWritesTheRowThenTheEntry) {
  auto alice = user("alice", false);
  std::string token = session(alice, "10.0.0.7");
  EXPECT_EQ(token.size(), 43u);
  // The row holds the SHA-256 of the token in hex and not the token, so the test has to hash it
  // before searching.
  const std::string hash = crypto::sha256_hex(token);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM gui_sessions WHERE session_hash = '" + hash +
                  "' AND ip_address = '10.0.0.7' AND user_id = '" + alice.user_id + "'"),
            1);
  auto found = lookup(cookie(token));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_id, alice.user_id);
  EXPECT_EQ(found->username, "alice");
  EXPECT_EQ(found->private_key, alice.private_key);
  EXPECT_FALSE(found->is_master);

  // No session, neither row nor entry, for an account that is gone or disabled by then.
  AuthenticatedUser ghost = alice;
  ghost.user_id = "00000000-0000-4000-8000-000000000000";
  auto bob = user("bob", false);
  // Bob is disabled after he authenticated, so his user object still looks valid. Creation has to
  // check the account in the database again.
  ASSERT_TRUE(await(users::set_user_active(*pool_, bob.user_id, false)));
  for (const AuthenticatedUser* u : {&ghost, &bob}) {
    auto refused = await(create_gui_session(*state_, *u, std::nullopt));
    // A refusal is a successful call with an empty result; an error is kept for real failures.
    ASSERT_TRUE(refused) << refused.error().text;
    EXPECT_FALSE(*refused);
  }
  EXPECT_EQ(await(session_count(*state_)), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM gui_sessions"), 1);
}

TEST_F(SessionsTest, OnlyTheFirstCookieFieldOfVisibleAsciiCounts) {
  auto alice = user("alice", false);
  std::string token = session(alice);
  struct Case {
    std::vector<http::Header> headers;
    bool found;
  };
  // A cookie value ends at the semicolon, even when a tab follows it. One byte outside the
  // accepted range spoils the whole field, although the token after it is correct.
  const Case cases[] = {
      {cookie(token), true},
      {{{"cookie", "qm_session=" + token + ";\tx=1"}}, true},
      {{{"cookie", "x=1"}, {"cookie", "qm_session=" + token}}, false},  // the second field is not read
      {{{"cookie", "qm_session=" + token}, {"cookie", "qm_session=nope"}}, true},
      {{{"cookie", "name=\xC3\xA9; qm_session=" + token}}, false},  // a byte outside visible ASCII
      {{{"cookie", "qm_session=" + token + "x"}}, false},
      {{{"cookie", "qm_session="}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.headers).has_value(), c.found) << c.headers.size();
}

TEST_F(SessionsTest, ExpiredSessionsCountAsNoneButStayInTheMap) {
  Config config;
  // A separate state is needed because the shared one uses the default configuration.
  config.security.session_ttl_hours = 0;  // expires the instant it is created
  auto state = new_app_state(pool_, config);
  auto alice = user("alice", false);
  auto token = await(create_gui_session(*state, alice, std::nullopt));
  ASSERT_TRUE(token && *token);
  std::vector<http::Header> headers = cookie(**token);
  EXPECT_FALSE(await(current_gui_session(*state, headers)));
  // The failed lookup treats the session as absent but does not remove its entry.
  EXPECT_EQ(await(session_count(*state)), 1u);
}

TEST_F(SessionsTest, DeletingAndDroppingSessions) {
  auto alice = user("alice", false);
  auto bob = user("bob", false);
  std::string a1 = session(alice), a2 = session(alice), b1 = session(bob);

  // Deletion takes the hash, not the token from the cookie. It removes row and entry together,
  // which leaves a2 and b1.
  await(delete_gui_session(*state_, crypto::sha256_hex(a1)));
  EXPECT_FALSE(lookup(cookie(a1)));
  EXPECT_TRUE(lookup(cookie(a2)));  // the user's other session is independent
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM gui_sessions"), 2);
  // An unknown hash is simply ignored.
  await(delete_gui_session(*state_, "no-such-hash"));

  // Drops each remaining session of one user in both places; bob's row and entry are untouched.
  await(drop_user_sessions(*state_, alice.user_id));
  EXPECT_FALSE(lookup(cookie(a2)));
  EXPECT_TRUE(lookup(cookie(b1)));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM gui_sessions WHERE user_id = '" + alice.user_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM gui_sessions"), 1);
}

TEST_F(SessionsTest, MasterGuardAnswersRedirectOrForbiddenPage) {
  auto master = user("root", true);
  auto alice = user("alice", false);
  std::vector<http::Header> none;
  auto anonymous = await(require_master_user(*state_, none));
  ASSERT_FALSE(anonymous);
  // Without a session both guards ask for sign-in. The master check comes second, so MasterOnly
  // means that somebody is signed in.
  EXPECT_EQ(anonymous.error().kind, GuardRefusal::Kind::SignIn);
  EXPECT_EQ(await(require_gui_session(*state_, none)).error().kind, GuardRefusal::Kind::SignIn);

  std::vector<http::Header> plain = cookie(session(alice));
  auto refused = await(require_master_user(*state_, plain));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GuardRefusal::Kind::MasterOnly);
  // The refusal carries the name of the signed-in user.
  EXPECT_EQ(refused.error().username, "alice");
  EXPECT_TRUE(await(require_gui_session(*state_, plain)));

  std::vector<http::Header> admin = cookie(session(master));
  auto ok = await(require_master_user(*state_, admin));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_id, master.user_id);
}

TEST_F(SessionsTest, MasterKeyAndVaultAccess) {
  // A new state holds no master key, so asking for it fails with Sealed.
  auto sealed = await(require_master_key(*state_));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, AppError::Kind::Sealed);

  auto master = user("root", true);
  auto alice = user("alice", false);
  exec("INSERT INTO vaults (id, name) VALUES ('v1', 'one')");
  exec(
      "INSERT INTO vault_user_keys (vault_id, user_id, vault_key_enc, vault_key_nonce, granter_public_key, "
      "role) "
      "VALUES ('v1', '" +
      alice.user_id + "', x'00', x'00', x'00', 'editor')");
  auto m = await(vault_access(*state_, master, "v1")).value();
  // The master has no row in vault_user_keys, so the role is empty and access rests on the flag
  // alone. Callers have to check both.
  EXPECT_TRUE(m.is_master);
  EXPECT_FALSE(m.role);
  auto a = await(vault_access(*state_, alice, "v1")).value();
  EXPECT_FALSE(a.is_master);
  EXPECT_EQ(a.role, vault::VaultRole::Editor);
  // Role texts are case-sensitive. An unknown one gives no role and no error, and so does a vault
  // without a row for this user.
  exec("UPDATE vault_user_keys SET role = 'Editor'");  // not one of the three texts
  EXPECT_FALSE(await(vault_access(*state_, alice, "v1")).value().role);
  EXPECT_FALSE(await(vault_access(*state_, alice, "v2")).value().role);
  // Roles compare by rank, so the order Viewer, Editor, Admin has to survive any change to the
  // enum.
  EXPECT_LT(vault::VaultRole::Viewer, vault::VaultRole::Editor);
  EXPECT_LT(vault::VaultRole::Editor, vault::VaultRole::Admin);
}

}  // namespace
}  // namespace qm::auth
