// Vault records, the three key wraps, membership and rotation on a real migrated database.
#include "vault/vaults.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "crypto/x25519.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/users/fixture.hpp"
#include "vault/rotation.hpp"

namespace qm::vault {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call gives an independent key, so a second call can stand for "some other master key" in
// the tests that expect unwrapping to fail.
Key random_key() {
  Key k;
  codec::random_bytes(k.span());
  return k;
}

// Holds the whole key pair in memory, although the users row gets only the public half. The tests
// need the secret half to open a wrap the way the member would.
struct TestUser {
  std::string id;
  std::string name;
  crypto::X25519KeyPair keys;
};

// Every test starts with one master key and one master user. The helpers read and write rows
// directly through conn_, while the functions under test run on pool_, so the tests can damage
// stored data and inspect what was really written without going through the code they check.
class VaultTest : public test::DatabaseFixture {
 protected:
  // A users row with a real X25519 public key; the password columns are placeholders.
  TestUser add_user(std::string name, bool is_master = false, bool active = true) {
    TestUser u{codec::uuid_v4(), std::move(name), crypto::generate_x25519_keypair().value()};
    auto st = conn_->prepare(
        "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
        "private_key_nonce, "
        "is_master, active) VALUES (?, ?, x'00', x'00', ?, x'00', x'00', ?, ?)");
    st->bind(1, u.id).bind(2, u.name).bind(3, u.keys.public_key.span()).bind(4, is_master).bind(5, active);
    EXPECT_TRUE(st->exec());
    return u;
  }

  // A failed creation is recorded without stopping the test, and the empty id returned makes the
  // steps that follow fail too.
  std::string make_vault(std::string_view name = "prod") {
    auto id = await(create_vault(*pool_, master_, name, "", admin_.id));
    EXPECT_TRUE(id) << (id ? "" : id.error().text);
    return id.value_or("");
  }

  // Opens the wrap stored in the vaults row, so it returns the key the vault has at the moment of
  // the call. Calling it before and after a rotation gives the old and the new key, and the old
  // one must be read first because rotation overwrites the escrow.
  Key escrow_key(const std::string& vault_id) {
    return await(unwrap_escrow_vault_key(*pool_, vault_id, master_)).value();
  }

  // Binds one argument and reads one column of the first row. The first value() is for a query
  // that failed and the second for a query that found no row, so use it only where the row must
  // exist.
  Bytes blob(std::string_view sql, const std::string& arg, std::string_view column) {
    auto st = conn_->prepare(sql);
    st->bind(1, arg);
    return st->first([&](const db::Statement& s) { return s.blob(column); }).value().value();
  }
  std::string text(std::string_view sql, const std::string& arg, std::string_view column) {
    auto st = conn_->prepare(sql);
    st->bind(1, arg);
    return st->first([&](const db::Statement& s) { return s.text(column); }).value().value();
  }
  std::int64_t number(std::string_view sql, const std::string& arg, std::string_view column) {
    auto st = conn_->prepare(sql);
    st->bind(1, arg);
    return st->first([&](const db::Statement& s) { return s.int64(column); }).value().value();
  }
  void run(std::string_view sql, const std::string& arg, std::span<const std::uint8_t> value) {
    auto st = conn_->prepare(sql);
    st->bind(1, value).bind(2, arg);
    ASSERT_TRUE(st->exec());
  }

  // A secrets row whose value is `plain` sealed under `key`.
  std::string add_secret(const std::string& vault_id, const Key& key, std::string_view path,
                         std::int64_t version, std::string_view plain, bool deleted = false) {
    std::string id = codec::uuid_v4();
    // Sealing returns the ciphertext and a new nonce, and both must be stored, since secret_plain
    // and the rotation need the pair to open the value.
    auto sealed = crypto::aes_gcm_encrypt(
                      key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()))
                      .value();
    // The seventh value only steers the CASE, which has no ELSE: true stores a deletion time,
    // false leaves deleted_at NULL and the secret live.
    auto st = conn_->prepare(
        "INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, deleted_at) VALUES (?, ?, "
        "?, ?, ?, "
        "?, CASE WHEN ? THEN CURRENT_TIMESTAMP END)");
    st->bind(1, id)
        .bind(2, vault_id)
        .bind(3, path)
        .bind(4, version)
        .bind(5, sealed.ciphertext)
        .bind(6, std::span<const std::uint8_t>(sealed.nonce))
        .bind(7, deleted);
    EXPECT_TRUE(st->exec());
    return id;
  }

  // An api_tokens row with both wraps, as minting makes them.
  std::string add_token(const std::string& vault_id, const Key& vault_key, bool revoked, bool expired) {
    std::string id = codec::uuid_v4();
    // There are two layers: the master key seals the token key, and the token key seals the vault
    // key. That lets rotate_vault_key, which is given only the master key, reach the token key and
    // seal a new vault key under it without the token itself.
    Key token_key = random_key();
    auto tk = crypto::aes_gcm_encrypt(master_, token_key.span()).value();
    auto vk = crypto::aes_gcm_encrypt(token_key, vault_key.span()).value();
    // The id is also bound as token_hash, which keeps the hashes distinct; these tests find tokens
    // by id and not by hash. An expired token gets a date in the past, any other a NULL expiry.
    auto st = conn_->prepare(
        "INSERT INTO api_tokens (id, vault_id, token_hash, vault_key_enc, vault_key_nonce, token_key_enc, "
        "token_key_nonce, revoked, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, CASE WHEN ? THEN "
        "'2000-01-01T00:00:00+00:00' END)");
    st->bind(1, id)
        .bind(2, vault_id)
        .bind(3, id)
        .bind(4, vk.ciphertext)
        .bind(5, std::span<const std::uint8_t>(vk.nonce))
        .bind(6, tk.ciphertext)
        .bind(7, std::span<const std::uint8_t>(tk.nonce))
        .bind(8, revoked)
        .bind(9, expired);
    EXPECT_TRUE(st->exec());
    // The row holds the token key only in sealed form, so the plain one is kept here for
    // token_vault_key.
    token_keys_.emplace_back(id, token_key);
    return id;
  }

  // The vault key that token `id`'s wrap opens to.
  std::optional<Key> token_vault_key(const std::string& id) {
    // Looks up the remembered token key by id, then opens the wrap now in the database. An unknown
    // id and a wrap that does not open both end as nullopt, so comparing the result with a key
    // fails in either case.
    for (auto& [tid, tk] : token_keys_) {
      if (tid != id) continue;
      auto enc = blob("SELECT vault_key_enc FROM api_tokens WHERE id = ?", id, "vault_key_enc");
      auto nonce = blob("SELECT vault_key_nonce FROM api_tokens WHERE id = ?", id, "vault_key_nonce");
      auto k = unwrap_vault_key(tk, nonce, enc);
      if (k) return *k;
    }
    return std::nullopt;
  }

  // A failed decryption comes back as the error text in angle brackets. A test can then compare it
  // like any other string, as with "<rotation decrypt failed>" for an outdated key.
  std::string secret_plain(const std::string& id, const Key& key) {
    auto enc = blob("SELECT value_enc FROM secrets WHERE id = ?", id, "value_enc");
    auto nonce = blob("SELECT value_nonce FROM secrets WHERE id = ?", id, "value_nonce");
    auto plain = rotation_decrypt(key, nonce, enc);
    if (!plain) return "<" + plain.error().text + ">";
    return std::string(plain->bytes().begin(), plain->bytes().end());
  }

  // The base SetUp has to come first, because add_user needs the open connection.
  void SetUp() override {
    DatabaseFixture::SetUp();
    master_ = random_key();
    admin_ = add_user("root", true);
  }

  // One key must serve creation, assignment, rotation and revocation within a test, because each
  // later step opens the escrow that creation sealed under it.
  Key master_;
  // The is_master user acts as creator and granter but holds no membership, so member-only lookups
  // for it find nothing.
  TestUser admin_;
  // Pairs of token id and plain token key, filled by add_token.
  std::vector<std::pair<std::string, Key>> token_keys_;
};

// Being master satisfies only the two rules that name it. AnyRole and EditorOrAdmin go by the
// membership role alone, so a master without a role is refused there, while an Editor fails
// AdminOrMaster because that role is too low.
TEST(VaultAccessRule, TableOfCallers) {
  using R = VaultRole;
  struct Case {
    VaultRule rule;
    bool master;
    // Empty means the caller has no membership in the vault.
    std::optional<R> role;
    bool allowed;
  };
  const Case cases[] = {
      {VaultRule::AnyRoleOrMaster, true, {}, true},
      {VaultRule::AnyRoleOrMaster, false, {}, false},
      {VaultRule::AnyRoleOrMaster, false, R::Viewer, true},
      {VaultRule::AdminOrMaster, true, {}, true},
      {VaultRule::AdminOrMaster, false, R::Editor, false},
      {VaultRule::AdminOrMaster, false, R::Admin, true},
      {VaultRule::AnyRole, true, {}, false},
      {VaultRule::AnyRole, false, R::Viewer, true},
      {VaultRule::EditorOrAdmin, true, {}, false},
      {VaultRule::EditorOrAdmin, false, R::Viewer, false},
      {VaultRule::EditorOrAdmin, false, R::Editor, true},
      {VaultRule::EditorOrAdmin, false, R::Admin, true},
  };
  for (const auto& c : cases) {
    // The message prints the rule, the flag and the role as numbers, with -1 for no role, so that
    // a failing row of the table can be identified.
    EXPECT_EQ(access_allows(c.rule, c.master, c.role), c.allowed)
        << static_cast<int>(c.rule) << " master=" << c.master
        << " role=" << (c.role ? static_cast<int>(*c.role) : -1);
  }
}

TEST_F(VaultTest, CreationTrimsRefusesDuplicatesAndEscrowsTheKey) {
  // U+3000 is the ideographic space, so trimming must cover Unicode white space and not just ASCII
  // blanks and tabs.
  auto id = await(create_vault(*pool_, master_, " \u3000prod\t", "  ", admin_.id));
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_TRUE(codec::is_uuid_text(*id));
  auto row = await(get_vault(*pool_, *id)).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "prod");
  EXPECT_FALSE(row->description);  // white space only is stored as NULL
  // 48 bytes are the 32-byte key plus the 16-byte GCM tag; the nonce is kept in its own column.
  EXPECT_EQ(blob("SELECT vault_key_enc_master FROM vaults WHERE id = ?", *id, "vault_key_enc_master").size(),
            48u);
  EXPECT_TRUE(await(unwrap_escrow_vault_key(*pool_, *id, master_)));
  // Another master key does not open the escrow.
  EXPECT_EQ(await(unwrap_escrow_vault_key(*pool_, *id, random_key())).error().text,
            "failed to unwrap vault key");

  struct Refusal {
    std::string name;
    std::string message;
  };
  // Names are trimmed before they are checked: " prod " collides with the stored "prod", and a
  // name of white space only shrinks to nothing and is reported as missing.
  for (const auto& r : {Refusal{"prod", "a vault with that name already exists"},
                        Refusal{" prod ", "a vault with that name already exists"},
                        Refusal{" \t\n", "vault name is required"}}) {
    auto again = await(create_vault(*pool_, master_, r.name, "x", admin_.id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(again.error().text, r.message);
  }
  // Uniqueness is case-sensitive, so "Prod" may exist beside "prod". The description is trimmed as
  // well.
  EXPECT_TRUE(await(create_vault(*pool_, master_, "Prod", " the other one ", admin_.id)));
  // With the last argument true the master sees vaults it is no member of. A size of two also
  // proves that the three refused attempts left no row behind.
  auto all = await(list_vaults_for_user(*pool_, admin_.id, true)).value();
  ASSERT_EQ(all.size(), 2u);
  // In byte order "P" (0x50) comes before "p" (0x70), although "prod" was created first.
  EXPECT_EQ(all[0].name, "Prod");
  EXPECT_EQ(all[1].name, "prod");
  EXPECT_EQ(all[0].description, "the other one");
}

// Assigning needs only the member's public key: the vault key comes out of the escrow with the
// master key and is sealed for the member, who alone can open that wrap with the matching secret
// key.
TEST_F(VaultTest, GrantOpensForTheMemberOnlyAndRoleChangesKeepTheWrap) {
  const std::string vault = make_vault();
  const TestUser alice = add_user("alice");
  const TestUser bob = add_user("bob", false, /*active=*/false);  // disabled users can be assigned

  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Editor, admin_.id, master_)));
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "bob", VaultRole::Viewer, admin_.id, master_)));
  // A new wrap starts at version 1, and each rotation raises it by one.
  EXPECT_EQ(number("SELECT key_version FROM vault_user_keys WHERE user_id = ?", alice.id, "key_version"), 1);
  EXPECT_EQ(text("SELECT granted_by FROM vault_user_keys WHERE user_id = ?", alice.id, "granted_by"),
            admin_.id);

  // The escrowed key is the reference that the member's wrap must open to.
  const Key vault_key = escrow_key(vault);
  auto opened = await(unwrap_member_vault_key(*pool_, vault, alice.id, alice.keys.secret));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, vault_key);
  // Another user's private key fails the decryption, not the access check.
  auto wrong = await(unwrap_member_vault_key(*pool_, vault, alice.id, bob.keys.secret));
  EXPECT_EQ(wrong.error().text, "failed to unwrap vault key");
  // No membership row.
  EXPECT_EQ(await(unwrap_member_vault_key(*pool_, vault, admin_.id, admin_.keys.secret)).error().kind,
            AppError::Kind::PermissionDenied);

  // A role change (even to the same role) touches only the role.
  const Bytes wrap = blob("SELECT granter_public_key FROM vault_user_keys WHERE user_id = ?", alice.id,
                          "granter_public_key");
  // Bob is passed as granter this time, yet granted_by must still name the first one. Each wrap
  // uses a new granter key pair, so an unchanged granter_public_key shows that the vault key was
  // not wrapped again.
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Admin, bob.id, master_)));
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Admin, bob.id, master_)));
  EXPECT_EQ(await(member_role(*pool_, vault, alice.id)).value(), VaultRole::Admin);
  EXPECT_EQ(blob("SELECT granter_public_key FROM vault_user_keys WHERE user_id = ?", alice.id,
                 "granter_public_key"),
            wrap);
  EXPECT_EQ(text("SELECT granted_by FROM vault_user_keys WHERE user_id = ?", alice.id, "granted_by"),
            admin_.id);

  // The listing gives roles as their stored text and not as VaultRole values.
  auto members = await(list_vault_members(*pool_, vault)).value();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].username, "alice");
  EXPECT_EQ(members[0].role, "admin");
  EXPECT_EQ(members[1].role, "viewer");
  // With the last argument false only memberships count: the disabled bob still gets his vault,
  // while the master user gets none.
  EXPECT_EQ(await(list_vaults_for_user(*pool_, bob.id, false)).value().size(), 1u);
  EXPECT_TRUE(await(list_vaults_for_user(*pool_, admin_.id, false)).value().empty());
}

TEST_F(VaultTest, AssignRefusals) {
  const std::string vault = make_vault();
  add_user("Alice");
  struct Case {
    std::string vault;
    std::string name;
    AppError::Kind kind;
    std::string text;
  };
  // An unknown vault is told apart by its error kind, and its text is empty.
  const Case cases[] = {
      {vault, "alice", AppError::Kind::BadRequest, "no such user"},  // names compare case-sensitively
      {vault, "root", AppError::Kind::BadRequest, "the master user cannot be a vault member"},
      {"no-such-vault", "Alice", AppError::Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto r = await(assign_vault_member(*pool_, c.vault, c.name, VaultRole::Viewer, admin_.id, master_));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // A refused assignment must not leave a membership row behind.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM vault_user_keys"), 0);

  // A stored public key of the wrong size.
  const TestUser carol = add_user("carol");
  // X25519 public keys are 32 bytes long, so these two bytes must be refused before anything is
  // wrapped with them.
  exec("UPDATE users SET public_key = x'0102' WHERE username = 'carol'");
  auto r = await(assign_vault_member(*pool_, vault, "carol", VaultRole::Viewer, admin_.id, master_));
  EXPECT_EQ(r.error().text, "corrupt target public key");
}

TEST_F(VaultTest, StoredRoleTextsAndDamagedKeyMaterial) {
  const std::string vault = make_vault();
  const TestUser alice = add_user("alice");
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Viewer, admin_.id, master_)));

  // Stored role texts are matched exactly. "Admin" with a capital is no known role, so member_role
  // succeeds with an empty result and does not fall back to admin.
  exec("UPDATE vault_user_keys SET role = 'Admin'");
  EXPECT_FALSE(await(member_role(*pool_, vault, alice.id)).value());
  EXPECT_EQ(await(list_vaults_for_user(*pool_, alice.id, false)).value().size(), 1u);  // still listed
  // A row written without a role (as before roles existed) is an admin.
  const TestUser old = add_user("old");
  // The statement leaves role out, so whatever the schema puts there must read as admin. Alice's
  // wrap is copied merely to fill the key columns; the old user could not open it, and only the
  // role is read here.
  exec(
      "INSERT INTO vault_user_keys (vault_id, user_id, vault_key_enc, vault_key_nonce, granter_public_key) "
      "SELECT vault_id, '" +
      old.id + "', vault_key_enc, vault_key_nonce, granter_public_key FROM vault_user_keys");
  EXPECT_EQ(await(member_role(*pool_, vault, old.id)).value(), VaultRole::Admin);

  // AES-GCM nonces here are 12 bytes. A wrong length is reported as corrupt material, which is
  // distinct from "failed to unwrap vault key" for a decryption that was tried and failed.
  exec("UPDATE vault_user_keys SET vault_key_nonce = x'00000000000000000000000000'");  // 13 bytes
  EXPECT_EQ(await(unwrap_member_vault_key(*pool_, vault, alice.id, alice.keys.secret)).error().text,
            "corrupt vault key material");

  exec("UPDATE vaults SET vault_key_nonce_master = x'0000000000000000000000'");  // 11 bytes
  EXPECT_EQ(await(unwrap_escrow_vault_key(*pool_, vault, master_)).error().text, "corrupt escrow nonce");
  // The nonce goes back to a valid 12 bytes, so the error can only come from the missing
  // ciphertext.
  exec("UPDATE vaults SET vault_key_enc_master = NULL, vault_key_nonce_master = x'000000000000000000000000'");
  EXPECT_EQ(await(unwrap_escrow_vault_key(*pool_, vault, master_)).error().text,
            "vault has no master escrow");
  // The two lookups treat an unknown vault differently: unwrapping the escrow is a NotFound error,
  // while get_vault succeeds with an empty result.
  EXPECT_EQ(await(unwrap_escrow_vault_key(*pool_, "nope", master_)).error().kind, AppError::Kind::NotFound);
  EXPECT_FALSE(await(get_vault(*pool_, "nope")).value());
}

TEST(VaultKeyWrap, PlaintextLengthAndFreshPairs) {
  const Key wrapping = random_key();
  // One byte below and one above the 32-byte key size. Both decrypt correctly, so it is the length
  // check on the plaintext that must refuse them.
  for (std::size_t n : {31u, 33u}) {
    Bytes plain(n, 7);
    auto sealed = crypto::aes_gcm_encrypt(wrapping, plain).value();
    EXPECT_EQ(unwrap_vault_key(wrapping, sealed.nonce, sealed.ciphertext).error().text, "corrupt vault key")
        << n;
    // The tag sits at the end of the ciphertext, so flipping a bit in the last byte breaks
    // authentication. That error wins over the length error, because no plaintext is ever released
    // to be measured.
    sealed.ciphertext.back() ^= 1;
    EXPECT_EQ(unwrap_vault_key(wrapping, sealed.nonce, sealed.ciphertext).error().text,
              "failed to unwrap vault key");
  }
  const auto user = crypto::generate_x25519_keypair().value();
  const Key vault_key = random_key();
  // The last argument is the error text to use if the public key is malformed; it plays no part
  // when wrapping succeeds.
  auto a = wrap_vault_key_for_user(vault_key, user.public_key.span(), "x").value();
  auto b = wrap_vault_key_for_user(vault_key, user.public_key.span(), "x").value();
  // Wrapping the same key for the same user twice must share neither the granter pair nor the
  // nonce.
  EXPECT_NE(a.granter_public_key, b.granter_public_key);
  EXPECT_NE(a.vault_key_nonce, b.vault_key_nonce);
  for (const auto* w : {&a, &b}) {
    Key granter;
    ASSERT_TRUE(Key::from(w->granter_public_key, granter));
    // The member's secret key and the granter's public key give the same shared secret that the
    // wrapping side derived, and this secret is the key that opens the wrap. That is why
    // granter_public_key has to be stored with each wrap.
    auto shared = crypto::x25519_shared_secret(user.secret, granter).value();
    EXPECT_EQ(unwrap_vault_key(shared, w->vault_key_nonce, w->vault_key_enc).value(), vault_key);
  }
  // A 31-byte public key is refused with the text the caller passed in, so assignment can speak of
  // a "target" key and rotation of a "member" key.
  EXPECT_EQ(wrap_vault_key_for_user(vault_key, Bytes(31), "corrupt member public key").error().text,
            "corrupt member public key");
}

// Rotation makes a new vault key and then seals everything that depends on it again: the secrets,
// each member's wrap, the token wraps and the escrow. Each kind of row is set up below, with a
// second vault as the control.
TEST_F(VaultTest, RotationReplacesTheKeyEverywhereButRevokedTokens) {
  const std::string vault = make_vault();
  const std::string other = make_vault("other");
  const TestUser alice = add_user("alice");
  const TestUser bob = add_user("bob", false, /*active=*/false);
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Admin, admin_.id, master_)));
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "bob", VaultRole::Viewer, admin_.id, master_)));
  const Key old_key = escrow_key(vault);

  const std::string live = add_secret(vault, old_key, "db", 1, "{\"a\":1}");
  // A deleted secret still holds its value, so it has to move to the new key as well or it could
  // not be read afterwards.
  const std::string deleted = add_secret(vault, old_key, "db", 2, "\"gone\"", true);
  const std::string burnt = codec::uuid_v4();
  // A destroyed secret has an empty value and nonce. There is nothing to decrypt, so rotation must
  // pass over it and not fail on the nonce length.
  exec("INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, destroyed) VALUES ('" +
       burnt + "', '" + vault + "', 'once', 1, x'', x'', 1)");
  const std::string elsewhere = add_secret(other, escrow_key(other), "x", 1, "1");
  const std::string token = add_token(vault, old_key, false, false);
  // Expiry does not exclude a token from rotation; only revocation does.
  const std::string expired = add_token(vault, old_key, false, true);
  const std::string revoked = add_token(vault, old_key, true, false);
  const Bytes revoked_wrap =
      blob("SELECT vault_key_enc FROM api_tokens WHERE id = ?", revoked, "vault_key_enc");
  const Bytes alice_granter = blob("SELECT granter_public_key FROM vault_user_keys WHERE user_id = ?",
                                   alice.id, "granter_public_key");
  const std::string granted_at =
      text("SELECT granted_at FROM vault_user_keys WHERE user_id = ?", alice.id, "granted_at");

  // The second round has to open what the first one wrote, which would expose a wrap or value
  // saved in a form that cannot be read back. Alice's key_version goes from 1 to 2 and then to 3.
  for (int round = 1; round <= 2; ++round) {
    auto done = await(rotate_vault_key(*pool_, vault, master_));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(number("SELECT key_version FROM vault_user_keys WHERE user_id = ?", alice.id, "key_version"),
              1 + round);
  }
  const Key new_key = escrow_key(vault);
  EXPECT_FALSE(new_key == old_key);

  EXPECT_EQ(secret_plain(live, new_key), "{\"a\":1}");
  EXPECT_EQ(secret_plain(deleted, new_key), "\"gone\"");
  EXPECT_EQ(secret_plain(live, old_key), "<rotation decrypt failed>");
  EXPECT_TRUE(blob("SELECT value_enc FROM secrets WHERE id = ?", burnt, "value_enc").empty());
  EXPECT_EQ(secret_plain(elsewhere, escrow_key(other)), "1");

  for (const auto* member : {&alice, &bob}) {
    auto opened = await(unwrap_member_vault_key(*pool_, vault, member->id, member->keys.secret));
    ASSERT_TRUE(opened) << member->name << ": " << opened.error().text;
    EXPECT_EQ(*opened, new_key);
  }
  // The wrap is made with a new granter pair, while the role and the time of the grant stay as
  // they were.
  EXPECT_NE(blob("SELECT granter_public_key FROM vault_user_keys WHERE user_id = ?", alice.id,
                 "granter_public_key"),
            alice_granter);
  EXPECT_EQ(text("SELECT role FROM vault_user_keys WHERE user_id = ?", alice.id, "role"), "admin");
  EXPECT_EQ(text("SELECT granted_at FROM vault_user_keys WHERE user_id = ?", alice.id, "granted_at"),
            granted_at);

  EXPECT_EQ(token_vault_key(token), new_key);
  EXPECT_EQ(token_vault_key(expired), new_key);
  // The revoked token's wrap stays byte for byte the same. It still opens, but to the old key,
  // which no longer decrypts the vault's secrets.
  EXPECT_EQ(blob("SELECT vault_key_enc FROM api_tokens WHERE id = ?", revoked, "vault_key_enc"),
            revoked_wrap);
  EXPECT_EQ(token_vault_key(revoked), old_key);
}

TEST_F(VaultTest, FailedRotationChangesNothing) {
  const std::string vault = make_vault();
  const Key old_key = escrow_key(vault);
  const std::string secret = add_secret(vault, old_key, "db", 1, "\"v\"");
  add_user("alice");
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Viewer, admin_.id, master_)));
  // The escrow and the sealed value are saved before any damage is done, so each failed rotation
  // can be compared with the exact bytes it started from.
  const Bytes escrow =
      blob("SELECT vault_key_enc_master FROM vaults WHERE id = ?", vault, "vault_key_enc_master");
  const Bytes value = blob("SELECT value_enc FROM secrets WHERE id = ?", secret, "value_enc");

  struct Case {
    std::string damage;
    std::string undo;
    std::string text;
  };
  // The undo of the first case copies root's public key, since any well-formed key will do for
  // wrapping. It must run before the second case, or alice's bad key could fail the rotation in
  // place of the bad nonce. The last case needs no undo.
  const Case cases[] = {
      {"UPDATE users SET public_key = x'01' WHERE username = 'alice'",
       "UPDATE users SET public_key = (SELECT public_key FROM users WHERE username = 'root') WHERE username "
       "= 'alice'",
       "corrupt member public key"},
      {"UPDATE secrets SET value_nonce = x'0000' WHERE id = '" + secret + "'", "", "corrupt nonce"},
  };
  for (const auto& c : cases) {
    exec(c.damage);
    auto done = await(rotate_vault_key(*pool_, vault, master_));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.text);
    // Escrow, value and key_version are checked together, because a rotation applied in part would
    // leave rows sealed under different keys. The second damage alters only the nonce, so
    // value_enc can still be compared.
    EXPECT_EQ(blob("SELECT vault_key_enc_master FROM vaults WHERE id = ?", vault, "vault_key_enc_master"),
              escrow);
    EXPECT_EQ(blob("SELECT value_enc FROM secrets WHERE id = ?", secret, "value_enc"), value);
    EXPECT_EQ(count("SELECT MAX(key_version) AS n FROM vault_user_keys"), 1);
    if (!c.undo.empty()) exec(c.undo);
  }
  EXPECT_EQ(await(rotate_vault_key(*pool_, "missing", master_)).error().kind, AppError::Kind::NotFound);
}

// A rotation widens its connection's page cache for itself only: afterwards, whether it committed or
// failed, every connection of the pool reads SQLite's default cache and spill threshold again.
TEST_F(VaultTest, RotationGivesItsConnectionsCacheBack) {
  const std::string vault = make_vault();
  const Key key = escrow_key(vault);
  const std::string value(1000, 'v');
  // One transaction around the 2000 inserts saves a commit for each row.
  exec("BEGIN");
  // Index i gives path i % 50 and version i / 50 + 1, so there are 50 paths with 40 versions each;
  // i = 1999 becomes p49, version 40. Sealed, the values take 2000 × 1016 bytes, about as much as
  // the default page cache of 2000 KiB.
  for (int i = 0; i < 2000; ++i) add_secret(vault, key, "p" + std::to_string(i % 50), i / 50 + 1, value);
  exec("COMMIT");
  // Reads the cache settings of every connection in the pool. All leases are held until the lambda
  // returns, because a connection given back early could be handed out again and counted twice
  // while another was missed. They are released on return, so the rotation can acquire its own.
  const auto settings = [&] {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    std::vector<db::Lease> leases;
    for (std::size_t i = 0; i < pool_->options().max_connections; ++i) {
      auto lease = await(pool_->acquire());
      EXPECT_TRUE(lease);
      if (!lease) break;
      auto& c = lease->connection();
      const auto read = [&](std::string_view setting) {
        auto st = c.prepare("PRAGMA " + std::string(setting));
        return st->first([&](const db::Statement& s) { return s.int64(setting); }).value().value_or(0);
      };
      out.emplace_back(read("cache_size"), read("cache_spill"));
      leases.push_back(std::move(*lease));
    }
    return out;
  };
  const auto before = settings();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(await(rotate_vault_key(*pool_, vault, master_)));
  EXPECT_EQ(settings(), before);
  // Damages the last row inserted with a one-byte nonce, which makes the next rotation fail and so
  // covers the error path of restoring the cache.
  exec("UPDATE secrets SET value_nonce = x'00' WHERE path = 'p49' AND version = 40");
  ASSERT_FALSE(await(rotate_vault_key(*pool_, vault, master_)));
  EXPECT_EQ(settings(), before);
  // A negative cache_size counts KiB, and -2000 is SQLite's default. This shows that the starting
  // value was the default itself and not one left behind by earlier work.
  EXPECT_EQ(before.front().first, -2000);
}

TEST_F(VaultTest, RevokeDeletesThenRotatesEvenWithoutAMembership) {
  const std::string vault = make_vault();
  const TestUser alice = add_user("alice");
  const TestUser bob = add_user("bob");
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Admin, admin_.id, master_)));
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "bob", VaultRole::Viewer, admin_.id, master_)));
  const Key before = escrow_key(vault);

  ASSERT_TRUE(await(revoke_vault_member(*pool_, vault, bob.id, master_)));
  EXPECT_FALSE(await(member_role(*pool_, vault, bob.id)).value());
  const Key after = escrow_key(vault);
  EXPECT_FALSE(after == before);
  // The remaining member's wrap must already open to the new key, with no further assignment.
  EXPECT_EQ(await(unwrap_member_vault_key(*pool_, vault, alice.id, alice.keys.secret)).value(), after);

  // Nothing is deleted for a user without a membership, yet the key still changes. A revoke can
  // therefore be repeated to get the rotation done.
  ASSERT_TRUE(await(revoke_vault_member(*pool_, vault, "not-a-member", master_)));
  EXPECT_FALSE(escrow_key(vault) == after);
  EXPECT_EQ(await(revoke_vault_member(*pool_, "missing", bob.id, master_)).error().kind,
            AppError::Kind::NotFound);
}

// A revoke commits the deletion before it rotates: when the rotation fails the member stays removed,
// the vault keeps its key and nothing is logged; when it succeeds both are logged, the vault id as
// a quoted text field in the rotation's event.
TEST_F(VaultTest, RevokeStandsWhenItsRotationFails) {
  const std::string vault = make_vault();
  const TestUser alice = add_user("alice");
  const TestUser bob = add_user("bob");
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "alice", VaultRole::Viewer, admin_.id, master_)));
  ASSERT_TRUE(await(assign_vault_member(*pool_, vault, "bob", VaultRole::Viewer, admin_.id, master_)));
  const Key old_key = escrow_key(vault);
  // Capturing starts after the set-up, so the log checks below concern the revokes only.
  test::LogCapture logs;

  // Bob's key is the one damaged because alice's row is already gone when the rotation wraps the
  // new key for the remaining members; a bad key of hers would not stop it.
  exec("UPDATE users SET public_key = x'01' WHERE username = 'bob'");
  auto failed = await(revoke_vault_member(*pool_, vault, alice.id, master_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "corrupt member public key");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM vault_user_keys WHERE user_id = '" + alice.id + "'"), 0);
  EXPECT_EQ(escrow_key(vault), old_key);
  // Bob can still open his wrap: that takes his secret key and the stored granter key, not the
  // public key in his users row.
  EXPECT_EQ(await(unwrap_member_vault_key(*pool_, vault, bob.id, bob.keys.secret)).value(), old_key);
  EXPECT_FALSE(logs.any("vault key rotated"));
  EXPECT_FALSE(logs.any("vault access revoked"));

  // Bob's real key is put back, since the new wrap made for him must open with his own secret
  // below.
  auto st = conn_->prepare("UPDATE users SET public_key = ? WHERE username = 'bob'");
  ASSERT_TRUE(st->bind(1, bob.keys.public_key.span()).exec());
  // Alice is no longer a member, so this second revoke deletes nothing and completes the rotation
  // that failed before.
  ASSERT_TRUE(await(revoke_vault_member(*pool_, vault, alice.id, master_)));
  EXPECT_FALSE(escrow_key(vault) == old_key);
  EXPECT_EQ(await(unwrap_member_vault_key(*pool_, vault, bob.id, bob.keys.secret)).value(),
            escrow_key(vault));
  // The two events write the vault id differently: quoted in the rotation's event, bare in the
  // revoke's, where the user id is the quoted one.
  EXPECT_TRUE(logs.any("vault key rotated vault_id=\"" + vault + "\""));
  EXPECT_TRUE(
      logs.any("vault access revoked + key rotated vault_id=" + vault + " user_id=\"" + alice.id + "\""));
}

}  // namespace
}  // namespace qm::vault
