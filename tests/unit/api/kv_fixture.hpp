/*
 * Builds the state the handler tests share: SetUp starts the runtime, lets the base fixture
 * migrate the database, creates the AppState over the same pool, inserts the user and two vaults,
 * then unseals with master_. add_token builds the two-layer wrap the token check must open, the
 * vault key sealed under a token key and that key sealed under the master key, so changing one
 * TokenSpec field spoils one layer. Tests drive coroutines to completion through await, and read
 * results back with plain SQL on conn_.
 */
#pragma once
// A migrated database file with an unsealed AppState, one user and one vault, and token rows made
// directly (so the wraps can be damaged at will), for the token check and the key/value handlers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "crypto/aes_gcm.hpp"
#include "crypto/hash.hpp"
#include "platform/core/runtime.hpp"
#include "platform/core/secure.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "unit/support/db_fixture.hpp"

namespace qm::api::test {

// These ids are repeated as literals in SetUp's INSERT, so both places must change together.
inline constexpr std::string_view kUserId = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kVaultId = "22222222-2222-4222-8222-222222222222";
inline constexpr std::string_view kOtherVaultId = "33333333-3333-4333-8333-333333333333";

// Makes a repeatable key whose bytes count up from the fill: key_of(0x10) starts 0x10, 0x11, 0x12.
// Different fills give different keys, and the cast wraps a sum above 0xFF.
inline Key key_of(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < Key::kSize; ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// How one api_tokens row is made. The defaults give a live, writable token of kVaultId whose wraps
// open under the fixture's master key.
struct TokenSpec {
  std::string id = "44444444-4444-4444-8444-444444444444";
  std::string text = "qm.test-token";
  std::string vault_id = std::string(kVaultId);
  // An empty optional stores NULL, a token without an owner.
  std::optional<std::string> created_by = std::string(kUserId);
  // Stored as written, without parsing, so a test can put text here that is not JSON.
  std::string allowed_paths = "[\"*\"]";
  std::string allowed_ips = "[]";
  std::optional<std::string> expires_at;
  bool revoked = false;
  bool writable = true;
  std::optional<Key> wrap_master;               // the key the token key is sealed under (default: master)
  std::vector<std::uint8_t> vault_plain;        // what the vault-key wrap holds (default: the vault key)
  std::optional<std::size_t> token_nonce_size;  // a damaged token-key nonce of this length
};

// The optional fields are columns that may be NULL; a token refused before it is identified leaves
// vault_id and actor_hash empty.
struct AuditRow {
  std::string operation;
  std::optional<std::string> vault_id;
  std::optional<std::string> path;
  std::string actor_type;
  std::optional<std::string> actor_hash;
  std::optional<std::string> source_ip;
  std::int64_t response_code = 0;
};

class KvFixture : public qm::test::MigratedDbFixture {
 protected:
  void SetUp() override {
    rt::start(2, 2);
    MigratedDbFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it is checked here
    // before pool_ and conn_ are used.
    if (HasFatalFailure()) return;
    state_ = new_app_state(pool_, Config{});
    exec(
        "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
        "private_key_nonce) "
        "VALUES ('11111111-1111-4111-8111-111111111111', 'alice', x'00', x'00', x'00', x'00', x'00');"
        "INSERT INTO vaults (id, name) VALUES ('22222222-2222-4222-8222-222222222222', 'main'),"
        " ('33333333-3333-4333-8333-333333333333', 'other');");
    // Comes last because it writes through state_.
    unseal();
  }

  template <class T>
  T await(boost::asio::awaitable<T> aw) {
    return qm::test::run(ctx_, std::move(aw));
  }
  void await(boost::asio::awaitable<void> aw) { qm::test::run(ctx_, std::move(aw)); }

  // The state and key are parameters, not captures, so they live in the coroutine's own frame and
  // not in the temporary lambda. The write guard is held until the coroutine ends.
  void unseal() {
    await([](AppState& s, Key k) -> boost::asio::awaitable<void> {
      auto guard = co_await s.master_key.write();
      *guard = k;
    }(*state_, master_));
  }
  void seal() {
    await([](AppState& s) -> boost::asio::awaitable<void> {
      auto guard = co_await s.master_key.write();
      guard->reset();
    }(*state_));
  }


  // Inserts a token row as `spec` says and returns its text.
  std::string add_token(const TokenSpec& spec) {
    // The same token key serves each row; rows differ in id, text and what the spec changes.
    Key token_key = key_of(0xA0);
    std::vector<std::uint8_t> vault_plain =
        spec.vault_plain.empty()
            ? std::vector<std::uint8_t>(vault_key_.data(), vault_key_.data() + Key::kSize)
            : spec.vault_plain;
    auto vault_wrap = crypto::aes_gcm_encrypt(token_key, vault_plain).value();
    auto token_wrap = crypto::aes_gcm_encrypt(spec.wrap_master.value_or(master_), token_key.span()).value();
    std::vector<std::uint8_t> token_nonce(token_wrap.nonce.begin(), token_wrap.nonce.end());
    // Shortens the nonce or pads it with zeros; the ciphertext stays as sealed.
    if (spec.token_nonce_size) token_nonce.resize(*spec.token_nonce_size);
    auto st = conn_->prepare(
        "INSERT INTO api_tokens (id, vault_id, token_hash, vault_key_enc, vault_key_nonce, token_key_enc, "
        "token_key_nonce, allowed_paths, allowed_ips, expires_at, revoked, created_by, writable) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    EXPECT_TRUE(st) << st.error().message;
    std::vector<std::uint8_t> vault_nonce(vault_wrap.nonce.begin(), vault_wrap.nonce.end());
    // The positions follow the column list above. The row holds the SHA-256 hex of the text, never
    // the text itself, so the caller needs the returned string to use the token.
    st->bind(1, spec.id)
        .bind(2, spec.vault_id)
        .bind(3, crypto::sha256_hex(spec.text))
        .bind(4, vault_wrap.ciphertext)
        .bind(5, vault_nonce)
        .bind(6, token_wrap.ciphertext)
        .bind(7, token_nonce)
        .bind(8, spec.allowed_paths)
        .bind(9, spec.allowed_ips)
        .bind(10, spec.expires_at)
        .bind(11, spec.revoked)
        .bind(12, spec.created_by)
        .bind(13, spec.writable);
    auto done = st->exec();
    EXPECT_TRUE(done) << done.error().message;
    return spec.text;
  }

  std::vector<AuditRow> audit_rows() {
    auto st = conn_->prepare(
        "SELECT operation, vault_id, path, actor_type, actor_hash, source_ip, response_code FROM audit_log "
        "ORDER BY id");
    auto rows = st->collect([](const db::Statement& s) -> std::expected<AuditRow, db::DbError> {
      AuditRow r;
      r.operation = s.text("operation").value();
      r.vault_id = s.opt_text("vault_id").value();
      r.path = s.opt_text("path").value();
      r.actor_type = s.text("actor_type").value();
      r.actor_hash = s.opt_text("actor_hash").value();
      r.source_ip = s.opt_text("source_ip").value();
      r.response_code = s.int64("response_code").value();
      return r;
    });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<AuditRow>{});
  }

  // The query must name its column v and yield text, hence the CASTs on numbers in callers. No row
  // and a NULL value both come back as nullopt.
  std::optional<std::string> text_value(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    auto v = st->first([](const db::Statement& s) { return s.opt_text("v"); });
    EXPECT_TRUE(v);
    return v && *v ? **v : std::nullopt;
  }

  static std::vector<http::Header> token_header(const std::string& value) {
    return {{"x-vault-token", value}};
  }

  std::shared_ptr<AppState> state_;
  Key master_ = key_of(0x10);
  Key vault_key_ = key_of(0x50);
  // Audit rows record this address without the port, as 10.1.2.3.
  net::SocketAddress peer_ = net::SocketAddress::parse("10.1.2.3:5000").value();
};

}  // namespace qm::api::test
