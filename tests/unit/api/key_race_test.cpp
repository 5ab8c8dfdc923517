// Vault keys under concurrent rotation, on a real database file: each operation that opens a vault
// key is replayed with a rotation committed at the point where it used to open the key (after its
// credential checks, before its store step), and rotations and a revoke are run all at once. Every
// step must succeed, and afterwards every stored value and every wrap opens under the escrow's key.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "api/routes/kv.hpp"
#include "api/routes/token_check.hpp"
#include "approle/approle.hpp"
#include "crypto/aes_gcm.hpp"
#include "crypto/x25519.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/json/json.hpp"
#include "secrets/secrets.hpp"
#include "tokens/tokens.hpp"
#include "unit/api/kv_fixture.hpp"
#include "vault/rotation.hpp"
#include "vault/vaults.hpp"

namespace qm::api::test {
namespace {

struct Member {
  std::string id;
  std::string name;
  crypto::X25519KeyPair keys;
};

class KeyRaces : public KvFixture {
 protected:
  void SetUp() override {
    KvFixture::SetUp();
    if (HasFatalFailure()) return;
    auto id = await(vault::create_vault(*pool_, master_, "races", "", kUserId));
    ASSERT_TRUE(id) << id.error().text;
    vault_ = *id;
    bob_ = add_member("bob", vault::VaultRole::Editor);
    carol_ = add_member("carol", vault::VaultRole::Viewer);
    token_ = mint_as(bob_);
    ASSERT_FALSE(token_.empty());
  }

  Member add_member(std::string name, vault::VaultRole role) {
    Member m{codec::uuid_v4(), std::move(name), crypto::generate_x25519_keypair().value()};
    auto st = conn_->prepare(
        "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
        "private_key_nonce) VALUES (?, ?, x'00', x'00', ?, x'00', x'00')");
    st->bind(1, m.id).bind(2, m.name).bind(3, m.keys.public_key.span());
    EXPECT_TRUE(st->exec());
    EXPECT_TRUE(await(vault::assign_vault_member(*pool_, vault_, m.name, role, kUserId, master_)));
    return m;
  }

  secrets::VaultKeySource member_source(const Member& m) const {
    return vault::member_key_source(vault_, m.id, m.keys.secret);
  }

  // A token minted as the GUI mints it, through the member's own wrap.
  std::string mint_as(const Member& m) {
    tokens::NewApiToken t;
    t.vault_id = vault_;
    t.created_by = m.id;
    auto text = await(tokens::create_api_token(*pool_, master_, std::move(t), member_source(m)));
    EXPECT_TRUE(text) << text.error().text;
    return text.value_or("");
  }

  void rotate() {
    auto done = await(vault::rotate_vault_key(*pool_, vault_, master_));
    ASSERT_TRUE(done) << done.error().text;
  }

  TokenAuth check(const std::string& token, std::string_view path, std::string_view operation) {
    auto auth = await(authenticate_api_token(*state_, token_header(token), peer_, path, operation));
    EXPECT_TRUE(auth) << (auth ? "" : auth.error().body);
    return auth ? std::move(*auth) : TokenAuth{};
  }

  std::int64_t write_as(const Member& m, std::string_view path, std::string_view value) {
    auto v = await(secrets::write_secret(*pool_, vault_, path, json::parse(value).value(), std::nullopt, m.id,
                                         member_source(m), master_));
    EXPECT_TRUE(v) << v.error().text;
    return v.value_or(0);
  }

  // The value a GET with `token` answers now (its data.data), or the status when it is not 200.
  std::string api_read(const std::string& token, const std::string& path) {
    auto r = await(kv_read(state_, peer_, path, token_header(token)));
    if (r.status != 200) return "status " + std::to_string(r.status);
    auto body = json::parse(r.body).value();
    return json::write(*body.find("data")->find("data"));
  }

  // Every stored value that is not burnt, every member wrap and every unrevoked token wrap opens to
  // the key in the escrow: nothing is held under a replaced key.
  void expect_consistent() {
    const Key key = await(vault::unwrap_escrow_vault_key(*pool_, vault_, master_)).value();
    auto values =
        conn_->prepare("SELECT value_enc, value_nonce FROM secrets WHERE vault_id = ? AND destroyed = 0");
    values->bind(1, vault_);
    auto rows = values->collect(
        [](const db::Statement& s) -> std::expected<std::pair<db::Bytes, db::Bytes>, db::DbError> {
          return std::pair{s.blob("value_enc").value(), s.blob("value_nonce").value()};
        });
    ASSERT_TRUE(rows);
    for (const auto& [enc, nonce] : *rows)
      EXPECT_TRUE(crypto::aes_gcm_decrypt(key, *crypto::nonce_from_bytes(nonce), enc))
          << "a value under a replaced key";
    for (const Member* m : {&bob_, &carol_}) {
      auto opened = await(vault::unwrap_member_vault_key(*pool_, vault_, m->id, m->keys.secret));
      if (!opened && opened.error().kind == AppError::Kind::PermissionDenied) continue;  // revoked
      ASSERT_TRUE(opened) << m->name << ": " << opened.error().text;
      EXPECT_TRUE(*opened == key) << m->name;
    }
    auto wraps = conn_->prepare(
        "SELECT vault_key_enc, vault_key_nonce, token_key_enc, token_key_nonce FROM api_tokens WHERE "
        "vault_id = ? "
        "AND revoked = 0");
    wraps->bind(1, vault_);
    auto tokens =
        wraps->collect([](const db::Statement& s) -> std::expected<std::vector<db::Bytes>, db::DbError> {
          return std::vector<db::Bytes>{s.blob("vault_key_enc").value(), s.blob("vault_key_nonce").value(),
                                        s.blob("token_key_enc").value(), s.blob("token_key_nonce").value()};
        });
    ASSERT_TRUE(tokens);
    for (const auto& w : *tokens) {
      auto token_key = tokens::unwrap_token_key(master_, w[3], w[2]);
      ASSERT_TRUE(token_key);
      auto wrapped = tokens::unwrap_token_key(*token_key, w[1], w[0]);
      ASSERT_TRUE(wrapped);
      EXPECT_TRUE(*wrapped == key) << "a token wrapping a replaced key";
    }
  }

  // Tasks to run at once: each owns its arguments in its own frame.
  boost::asio::awaitable<AppResult<std::int64_t>> write_task(int value) {
    const json::Value v(value);
    const secrets::VaultKeySource source = member_source(bob_);
    co_return co_await secrets::write_secret(*pool_, vault_, "seed", v, std::nullopt, bob_.id, source,
                                             master_);
  }
  boost::asio::awaitable<AppResult<std::string>> mint_task() {
    tokens::NewApiToken t;
    t.vault_id = vault_;
    t.created_by = bob_.id;
    const secrets::VaultKeySource source = member_source(bob_);
    co_return co_await tokens::create_api_token(*pool_, master_, std::move(t), source);
  }

  std::string vault_, token_;
  Member bob_, carol_;
};

// The API write and read: the token check opens the token key only; a rotation that commits after
// it is seen by the store step, which opens the vault key from the token's wrap in its own
// transaction.
TEST_F(KeyRaces, ApiWriteAndReadAfterTheirTokenCheck) {
  TokenAuth writer = check(token_, "db/pass", kWriteOperation);
  rotate();
  auto written =
      await(secrets::write_secret(*pool_, writer.vault_id, "db/pass", json::Value("v1"), std::nullopt,
                                  *writer.created_by, writer.vault_key_source(), writer.audit_key));
  ASSERT_TRUE(written) << written.error().text;

  TokenAuth reader = check(token_, "db/pass", kReadOperation);
  rotate();
  auto read = await(secrets::read_secret(*pool_, reader.vault_id, "db/pass", reader.vault_key_source()));
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text);
  EXPECT_EQ(json::write((*read)->value), "\"v1\"");
  expect_consistent();
}

// The GUI view, write and token mint: the member's private key is open in the session; a rotation
// between the guard and the store step re-wraps the member, and the store step opens the new wrap.
TEST_F(KeyRaces, GuiViewWriteAndMintAfterTheirGuard) {
  rotate();
  EXPECT_EQ(write_as(bob_, "gui/one", "{\"a\":1}"), 1);
  rotate();
  auto peeked = await(secrets::peek_secret(*pool_, vault_, "gui/one", member_source(carol_)));
  ASSERT_TRUE(peeked && *peeked) << (peeked ? "none" : peeked.error().text);
  EXPECT_EQ(json::write((*peeked)->value), "{\"a\":1}");
  rotate();
  const std::string minted = mint_as(bob_);
  rotate();
  EXPECT_EQ(api_read(minted, "gui/one"), "{\"a\":1}");
  expect_consistent();
}

// The AppRole login: its credential checks hold no key material; a rotation before the mint is
// seen by the mint's own escrow read, and the minted token reads.
TEST_F(KeyRaces, AppRoleLoginAfterItsSecretCheck) {
  approle::NewApprole role;
  role.vault_id = vault_;
  role.name = "ci";
  role.created_by = bob_.id;
  ASSERT_TRUE(await(approle::create_approle(*pool_, role)));
  auto st = conn_->prepare("SELECT id FROM approles WHERE name = 'ci'");
  const std::string row_id = st->first([](const db::Statement& s) { return s.text("id"); }).value().value();
  auto issued = await(approle::issue_secret_id(*pool_, vault_, row_id)).value().value();

  EXPECT_EQ(write_as(bob_, "app/x", "42"), 1);
  auto grant = await(approle::check_approle(*pool_, issued.role_id, issued.secret_id));
  ASSERT_TRUE(grant) << grant.error().text;
  rotate();
  auto login = await(approle::mint_approle_token(*pool_, master_, std::move(*grant)));
  ASSERT_TRUE(login) << login.error().text;
  rotate();
  EXPECT_EQ(api_read(login->client_token, "app/x"), "42");
  expect_consistent();
}

// A token revoked after its check is no longer re-wrapped by rotations: its store step refuses it
// (403 with an audit row) instead of opening a replaced key.
TEST_F(KeyRaces, TokenRevokedAfterItsCheckIsRefusedAtTheStore) {
  EXPECT_EQ(write_as(bob_, "db/pass", "1"), 1);
  TokenAuth reader = check(token_, "db/pass", kReadOperation);
  ASSERT_TRUE(await(tokens::revoke_token(*pool_, vault_, reader.id)));
  rotate();
  auto read = await(secrets::read_secret(*pool_, vault_, "db/pass", reader.vault_key_source()));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, AppError::Kind::PermissionDenied);
  auto write = await(secrets::write_secret(*pool_, vault_, "db/pass", json::Value(2), std::nullopt, bob_.id,
                                           reader.vault_key_source(), master_));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, AppError::Kind::PermissionDenied);
  expect_consistent();
}

// Rotations, a revoke, member writes and token mints all at once: the write transactions follow
// one another, each opening the key the previous one committed. None fails, the revoked member is
// out, and everything stored opens under the final key.
TEST_F(KeyRaces, RotationsRevokeWritesAndMintsAllAtOnce) {
  EXPECT_EQ(write_as(bob_, "seed", "0"), 1);
  std::vector<std::future<AppResult<void>>> rotations;
  std::vector<std::future<AppResult<std::int64_t>>> writes;
  std::vector<std::future<AppResult<std::string>>> mints;
  std::future<AppResult<void>> revoke;
  auto on_worker = [](auto aw) {
    return boost::asio::co_spawn(rt::next_context(), std::move(aw), boost::asio::use_future);
  };
  for (int i = 0; i < 8; ++i) {
    rotations.push_back(on_worker(vault::rotate_vault_key(*pool_, vault_, master_)));
    if (i == 3) revoke = on_worker(vault::revoke_vault_member(*pool_, vault_, carol_.id, master_));
    writes.push_back(on_worker(write_task(i + 1)));
    mints.push_back(on_worker(mint_task()));
  }
  for (auto& f : rotations) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  auto revoked = revoke.get();
  EXPECT_TRUE(revoked) << revoked.error().text;
  for (auto& f : writes) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  for (auto& f : mints) {
    auto text = f.get();
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(api_read(*text, "seed").find("status"), std::string::npos);
  }
  for (std::int64_t version = 1; version <= 9; ++version) {
    auto st = conn_->prepare("SELECT COUNT(*) AS n FROM secrets WHERE path = 'seed' AND version = ?");
    st->bind(1, version);
    EXPECT_EQ(st->first([](const db::Statement& s) { return s.int64("n"); }).value().value_or(0), 1)
        << version;
  }
  auto gone = await(vault::unwrap_member_vault_key(*pool_, vault_, carol_.id, carol_.keys.secret));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, AppError::Kind::PermissionDenied);
  expect_consistent();
}

}  // namespace
}  // namespace qm::api::test
