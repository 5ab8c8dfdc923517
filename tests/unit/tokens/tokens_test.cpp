#include "tokens/tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "crypto/hash.hpp"
#include "platform/codec/random.hpp"
#include "unit/support/key_source.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/walk_beside_reads.hpp"
#include "unit/users/fixture.hpp"

namespace qm::tokens {
namespace {

using Bytes = std::vector<std::uint8_t>;

Key random_key() {
  Key k;
  codec::random_bytes(k.span());
  return k;
}

class TokenStore : public test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    master_ = random_key();
    vault_key_ = random_key();
    exec(
        "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
        "private_key_nonce) "
        "VALUES ('u1', 'alice', x'00', x'00', x'00', x'00', x'00')");
    // The vault's escrow holds vault_key_ under master_, as vault creation stores it.
    auto escrow = crypto::aes_gcm_encrypt(master_, vault_key_.span()).value();
    auto st = conn_->prepare(
        "INSERT INTO vaults (id, name, vault_key_enc_master, vault_key_nonce_master) VALUES ('v1', 'alpha', "
        "?, ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, escrow.ciphertext).bind(2, std::span<const std::uint8_t>(escrow.nonce)).exec());
    exec("INSERT INTO vaults (id, name) VALUES ('v2', 'beta')");
  }

  NewApiToken args() const {
    NewApiToken t;
    t.vault_id = "v1";
    t.created_by = "u1";
    return t;
  }

  // Mints `t` as a caller whose credential opens to `key` (the vault's key by default).
  AppResult<std::string> mint(NewApiToken t, std::optional<Key> key = std::nullopt) {
    return await(
        create_api_token(*pool_, master_, std::move(t), test::fixed_key_source(key.value_or(vault_key_))));
  }

  std::string mint_ok(NewApiToken t) {
    auto text = mint(std::move(t));
    EXPECT_TRUE(text) << text.error().text;
    return text.value_or("");
  }

  std::string mint_ok() { return mint_ok(args()); }

  struct Stored {
    std::string id, vault_id, token_hash, allowed_paths, allowed_ips;
    std::optional<std::string> display_name, expires_at, created_by;
    Bytes vault_key_enc, vault_key_nonce, token_key_enc, token_key_nonce;
    bool renewable = false, revoked = false, writable = false;
    std::optional<std::int64_t> renew_period;
  };

  std::optional<Stored> stored(std::string_view text) {
    auto st = conn_->prepare("SELECT * FROM api_tokens WHERE token_hash = ?");
    EXPECT_TRUE(st);
    st->bind(1, crypto::sha256_hex(text));
    auto row = st->first([](const db::Statement& r) -> std::expected<Stored, db::DbError> {
      Stored s;
      s.id = r.text("id").value();
      s.vault_id = r.text("vault_id").value();
      s.token_hash = r.text("token_hash").value();
      s.allowed_paths = r.text("allowed_paths").value();
      s.allowed_ips = r.text("allowed_ips").value();
      s.display_name = r.opt_text("display_name").value();
      s.expires_at = r.opt_text("expires_at").value();
      s.created_by = r.opt_text("created_by").value();
      s.vault_key_enc = r.blob("vault_key_enc").value();
      s.vault_key_nonce = r.blob("vault_key_nonce").value();
      s.token_key_enc = r.blob("token_key_enc").value();
      s.token_key_nonce = r.blob("token_key_nonce").value();
      s.renewable = r.boolean("renewable").value();
      s.revoked = r.boolean("revoked").value();
      s.writable = r.boolean("writable").value();
      s.renew_period = r.opt_int64("renew_period").value();
      return s;
    });
    return row.value();
  }

  void set_expiry(std::string_view text, const std::optional<std::string>& expires_at) {
    auto st = conn_->prepare("UPDATE api_tokens SET expires_at = ? WHERE token_hash = ?");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, expires_at).bind(2, crypto::sha256_hex(text)).exec());
  }

  std::int64_t token_rows() { return count("SELECT COUNT(*) AS n FROM api_tokens"); }

  Key master_;
  Key vault_key_;
};

TEST_F(TokenStore, MintedTextHashAndWrapsOpenToTheVaultKey) {
  const std::string a = mint_ok();
  const std::string b = mint_ok();
  for (const std::string& text : {a, b}) {
    ASSERT_EQ(text.size(), 46u);
    EXPECT_EQ(text.substr(0, 3), "qm.");
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
              std::string::npos);
  }
  EXPECT_NE(a, b);
  auto sa = stored(a);
  auto sb = stored(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->token_hash, crypto::sha256_hex(a));
  EXPECT_NE(sa->id, sb->id);
  EXPECT_NE(sa->token_key_enc, sb->token_key_enc);
  EXPECT_EQ(sa->vault_key_enc.size(), 48u);
  EXPECT_EQ(sa->token_key_enc.size(), 48u);

  auto token_key = unwrap_token_key(master_, sa->token_key_nonce, sa->token_key_enc);
  ASSERT_TRUE(token_key);
  auto opened = unwrap_token_key(*token_key, sa->vault_key_nonce, sa->vault_key_enc);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, vault_key_);
  auto other_key = unwrap_token_key(master_, sb->token_key_nonce, sb->token_key_enc);
  EXPECT_FALSE(*other_key == *token_key);

  // The text itself is stored nowhere.
  auto st = conn_->prepare(
      "SELECT COUNT(*) AS n FROM api_tokens WHERE id = ? OR token_hash = ? OR display_name = ?");
  st->bind(1, a).bind(2, a).bind(3, a);
  EXPECT_EQ(st->first([](const db::Statement& s) { return s.int64("n"); }).value(), 0);
}

TEST_F(TokenStore, StoredColumnsFollowTheArguments) {
  NewApiToken plain = args();
  plain.display_name = " \u3000 \t";
  const std::string t1 = mint_ok(plain);
  auto s1 = stored(t1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->display_name, std::nullopt);
  EXPECT_EQ(s1->allowed_paths, R"(["*"])");
  EXPECT_EQ(s1->allowed_ips, "[]");
  EXPECT_EQ(s1->expires_at, std::nullopt);
  EXPECT_FALSE(s1->renewable);
  EXPECT_EQ(s1->renew_period, std::nullopt);
  EXPECT_TRUE(s1->writable);
  EXPECT_FALSE(s1->revoked);
  EXPECT_EQ(s1->created_by, "u1");
  EXPECT_EQ(s1->vault_id, "v1");

  NewApiToken full = args();
  full.display_name = "  ci deployer ";
  full.allowed_paths = {"app/*", "db/password", "app/*"};
  full.allowed_ips = {"10.0.0.0/8", "q\"uote"};
  full.ttl_seconds = 3600;
  full.writable = false;
  full.created_by.reset();
  const UtcTime before = UtcTime::now();
  const std::string t2 = mint_ok(full);
  const UtcTime after = UtcTime::now();
  auto s2 = stored(t2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->display_name, "ci deployer");
  EXPECT_EQ(s2->allowed_paths, R"(["app/*","db/password","app/*"])");
  EXPECT_EQ(s2->allowed_ips, R"(["10.0.0.0/8","q\"uote"])");
  ASSERT_TRUE(s2->expires_at);
  EXPECT_EQ(s2->expires_at->find('Z'), std::string::npos);
  EXPECT_NE(s2->expires_at->find("+00:00"), std::string::npos);
  auto expiry = UtcTime::parse_rfc3339(*s2->expires_at);
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, *before.plus_seconds(3600));
  EXPECT_LE(*expiry, *after.plus_seconds(3600));
  EXPECT_TRUE(s2->renewable);
  EXPECT_EQ(s2->renew_period, 3600);
  EXPECT_FALSE(s2->writable);
  EXPECT_EQ(s2->created_by, std::nullopt);
}

TEST_F(TokenStore, RefusedMintsStoreNothing) {
  const UtcTime now = UtcTime::now();
  const std::int64_t to_end = UtcTime::kMaxSeconds - now.unix_seconds();
  const std::pair<std::int64_t, std::string_view> lifetimes[] = {
      {std::numeric_limits<std::int64_t>::max(), kLifetimeOutOfRange},
      {to_end + 10, kLifetimeOutOfRange},
      {0, kLifetimeTooShort},
      {-5, kLifetimeTooShort},
      {std::numeric_limits<std::int64_t>::min(), kLifetimeTooShort},
  };
  for (const auto& [ttl, message] : lifetimes) {
    NewApiToken t = args();
    t.ttl_seconds = ttl;
    auto r = mint(t);
    ASSERT_FALSE(r) << ttl;
    EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest) << ttl;
    EXPECT_EQ(r.error().text, message) << ttl;
  }

  // The guard: a source that opens a key other than the one in the vault's escrow.
  auto r = mint(args(), random_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest);
  EXPECT_EQ(r.error().text, kVaultKeyChanged);

  // A vault or creator that does not exist is refused by the foreign keys.
  NewApiToken nowhere = args();
  nowhere.vault_id = "no-such-vault";
  r = mint(nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
  NewApiToken nobody = args();
  nobody.created_by = "no-such-user";
  r = mint(nobody);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
  EXPECT_EQ(token_rows(), 0);

  // A vault without escrow proves nothing about the key and mints.
  NewApiToken legacy = args();
  legacy.vault_id = "v2";
  EXPECT_TRUE(mint(legacy, random_key()));
  EXPECT_EQ(token_rows(), 1);
}

TEST(TokenExpiry, LifetimeBoundAndFraction) {
  const UtcTime base = *UtcTime::from_civil(2026, 12, 16, 7, 0, 0, 123'000'000);
  auto e = token_expiry_after(base, 90);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stored_form(), "2026-12-16T07:01:30.123+00:00");

  const UtcTime last_second = *UtcTime::from_civil(9999, 12, 31, 23, 59, 58);
  EXPECT_TRUE(token_expiry_after(last_second, 1));
  auto past = token_expiry_after(last_second, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, AppError::Kind::BadRequest);
  EXPECT_FALSE(token_expiry_after(base, std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(token_expiry_after(base, std::numeric_limits<std::int64_t>::min()));

  EXPECT_EQ(seconds_until(base, *base.plus_nanoseconds(90'400'000'000)), 90);
  EXPECT_EQ(seconds_until(base, *base.plus_nanoseconds(999'999'999)), 0);
  EXPECT_EQ(seconds_until(base, *base.plus_seconds(-5)), 0);
  EXPECT_EQ(
      seconds_until(*UtcTime::from_unix(UtcTime::kMinSeconds), *UtcTime::from_unix(UtcTime::kMaxSeconds)),
      UtcTime::kMaxSeconds - UtcTime::kMinSeconds);
}

TEST(TokenKeyUnwrap, Refusals) {
  const Key key = random_key();
  const Key inner = random_key();
  auto sealed = crypto::aes_gcm_encrypt(key, inner.span()).value();
  auto ok = unwrap_token_key(key, sealed.nonce, sealed.ciphertext);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, inner);

  const Bytes short_nonce(sealed.nonce.begin(), sealed.nonce.begin() + 11);
  const Bytes garbage(48, 0);  // would not decrypt either: the nonce check comes first
  auto r = unwrap_token_key(key, short_nonce, garbage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
  EXPECT_EQ(r.error().text, "corrupt token nonce");

  r = unwrap_token_key(random_key(), sealed.nonce, sealed.ciphertext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::PermissionDenied);
  r = unwrap_token_key(key, sealed.nonce, std::span<const std::uint8_t>(sealed.ciphertext).first(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::PermissionDenied);

  const Bytes sixteen(16, 7);
  auto small = crypto::aes_gcm_encrypt(key, sixteen).value();
  r = unwrap_token_key(key, small.nonce, small.ciphertext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "corrupt token key");
}

TEST(TokenHeader, Rules) {
  struct Case {
    std::vector<http::Header> headers;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{{"x-vault-token", "qm.abc"}}, "qm.abc"},
      {{{"x-vault-token", " \tqm.abc \t"}}, "qm.abc"},
      {{{"X-Vault-Token", "qm.abc"}}, "qm.abc"},
      {{{"x-vault-token", "first"}, {"x-vault-token", "second"}}, "first"},
      {{{"x-vault-token", "a b"}}, "a b"},
      {{}, std::nullopt},
      {{{"x-vault-tokens", "qm.abc"}}, std::nullopt},
      {{{"x-vault-token", ""}}, std::nullopt},
      {{{"x-vault-token", "  \t "}}, std::nullopt},
      {{{"x-vault-token", "qm.\xc3\xa9"}}, std::nullopt},
      {{{"x-vault-token", "qm.\x7f"}}, std::nullopt},
      {{{"x-vault-token", "qm.a\nb"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = token_from_header(c.headers);
    if (c.token) {
      ASSERT_TRUE(r) << *c.token;
      EXPECT_EQ(*r, *c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, AppError::Kind::PermissionDenied);
    }
  }
}

TEST_F(TokenStore, LookupRefusesRevokedExpiredAndUnknownTokens) {
  NewApiToken t = args();
  t.display_name = "ci";
  t.allowed_paths = {"app/*"};
  t.allowed_ips = {"127.0.0.1"};
  t.ttl_seconds = 600;
  const std::string text = mint_ok(t);
  auto info = await(find_token_by_hash(*pool_, text));
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->vault_id, "v1");
  EXPECT_EQ(info->display_name, "ci");
  EXPECT_EQ(info->allowed_paths, std::vector<std::string>{"app/*"});
  EXPECT_EQ(info->allowed_ips, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(info->renewable);
  ASSERT_TRUE(info->expires_at);
  EXPECT_EQ(info->created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS" as stored
  EXPECT_EQ(info->created_at[10], ' ');

  auto denied = [&](std::string_view token) {
    auto r = await(find_token_by_hash(*pool_, token));
    return !r && r.error().kind == AppError::Kind::PermissionDenied;
  };
  EXPECT_TRUE(denied("qm.unknown"));
  EXPECT_TRUE(denied(" " + text));  // hashed as given: trimming is the caller's

  const UtcTime now = UtcTime::now();
  set_expiry(text, now.plus_seconds(-1)->stored_form());
  EXPECT_TRUE(denied(text));
  set_expiry(text, now.stored_form());
  EXPECT_TRUE(denied(text));
  set_expiry(text, now.plus_seconds(5)->stored_form());
  EXPECT_TRUE(await(find_token_by_hash(*pool_, text)));

  set_expiry(text, std::string("tomorrow"));
  auto bad = await(find_token_by_hash(*pool_, text));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AppError::Kind::Internal);

  set_expiry(text, std::nullopt);
  ASSERT_TRUE(await(revoke_token_by_hash(*pool_, crypto::sha256_hex(text))).value());
  EXPECT_TRUE(denied(text));
}

// A damaged access list fails closed, as the API-token check answers it: lookup-self must never
// show access that the check refuses.
TEST_F(TokenStore, StoredListsThatAreNotStringArraysAreRefused) {
  const std::string text = mint_ok();
  const std::pair<std::string_view, std::string_view> cases[] = {{R"({"a":"b"})", "[]"},
                                                                 {"[1,2]", "[]"},
                                                                 {"", "[]"},
                                                                 {R"(["*"])", "not json"},
                                                                 {R"(["*"])", R"({"x":1})"},
                                                                 {R"(["*"])", R"(["a",null])"}};
  for (const auto& [paths, ips] : cases) {
    auto st = conn_->prepare("UPDATE api_tokens SET allowed_paths = ?, allowed_ips = ? WHERE token_hash = ?");
    ASSERT_TRUE(st->bind(1, paths).bind(2, ips).bind(3, crypto::sha256_hex(text)).exec());
    auto info = await(find_token_by_hash(*pool_, text));
    ASSERT_FALSE(info) << paths << " " << ips;
    EXPECT_EQ(info.error().kind, AppError::Kind::Internal);
    EXPECT_EQ(info.error().text, kCorruptAccessList);
  }
  auto st = conn_->prepare("UPDATE api_tokens SET allowed_paths = '[\"db/*\"]', allowed_ips = '[]'");
  ASSERT_TRUE(st->exec());
  auto info = await(find_token_by_hash(*pool_, text));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->allowed_paths, std::vector<std::string>{"db/*"});
}

TEST_F(TokenStore, RevocationByIdStaysInsideTheVaultAndByHashOnlyOnce) {
  const std::string text = mint_ok();
  auto row = stored(text);
  ASSERT_TRUE(row);
  ASSERT_TRUE(await(revoke_token(*pool_, "v2", row->id)));  // another vault's id: nothing changes
  EXPECT_FALSE(stored(text)->revoked);
  ASSERT_TRUE(await(revoke_token(*pool_, "v1", "no-such-token")));
  ASSERT_TRUE(await(revoke_token(*pool_, "v1", row->id)));
  EXPECT_TRUE(stored(text)->revoked);

  const std::string other = mint_ok();
  set_expiry(other, UtcTime::now().plus_seconds(-60)->stored_form());  // expired tokens can still revoke
  const std::string hash = crypto::sha256_hex(other);
  EXPECT_TRUE(await(revoke_token_by_hash(*pool_, hash)).value());
  EXPECT_FALSE(await(revoke_token_by_hash(*pool_, hash)).value());
  EXPECT_FALSE(await(revoke_token_by_hash(*pool_, crypto::sha256_hex("qm.none"))).value());
}

TEST_F(TokenStore, ListNewestFirstWithEveryToken) {
  const std::string a = mint_ok();
  const std::string b = mint_ok();
  exec("UPDATE api_tokens SET created_at = '2020-01-01 00:00:00'");
  auto st = conn_->prepare(
      "UPDATE api_tokens SET created_at = '2021-01-01 00:00:00', revoked = 1 WHERE token_hash = ?");
  ASSERT_TRUE(st->bind(1, crypto::sha256_hex(b)).exec());
  auto rows = await(list_vault_tokens(*pool_, "v1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, stored(b)->id);
  EXPECT_TRUE((*rows)[0].revoked);
  EXPECT_EQ((*rows)[1].id, stored(a)->id);
  EXPECT_TRUE(await(list_vault_tokens(*pool_, "v2"))->empty());
}

// The page in steps against the sort it replaced (the same statement kept off every index): ties of
// created_at in rowid order whatever order the rows were stored in, rows without created_at last,
// a created_at stored as a number, other vaults' rows between, and steps around each vault's size.
// Each step is one read transaction that reads the vault's created_at index with no sort.
TEST_F(TokenStore, PageInStepsListsWhatTheSortGave) {
  constexpr std::string_view kSortedSql =
      "SELECT id, display_name, allowed_paths, allowed_ips, writable, expires_at, last_used_at, revoked, "
      "created_at FROM api_tokens NOT INDEXED WHERE vault_id = ? ORDER BY created_at DESC";
  exec("INSERT INTO vaults (id, name) VALUES ('v3', 'gamma')");
  const std::size_t sizes[] = {2 * kTokenPageStep + 1, kTokenPageStep, 5};  // v1, v2, v3
  std::vector<std::pair<std::string, std::int64_t>> rows;                  // vault, rowid
  for (std::size_t v = 0; v < 3; ++v)
    for (std::size_t i = 0; i < sizes[v]; ++i) rows.emplace_back("v" + std::to_string(v + 1), 0);
  std::mt19937 rng(38);
  std::shuffle(rows.begin(), rows.end(), rng);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].second = static_cast<std::int64_t>(1 + (i * 7919) % 100000);
  auto ins = conn_->prepare(
      "INSERT INTO api_tokens (rowid, id, vault_id, token_hash, display_name, vault_key_enc, vault_key_nonce, "
      "token_key_enc, token_key_nonce, revoked, created_at, last_used_at) "
      "VALUES (?, ?, ?, ?, ?, x'00', x'00', x'00', x'00', ?, ?, ?)");
  ASSERT_TRUE(ins);
  exec("BEGIN");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t shape = rng() % 10;  // 0: no created_at, 1: a number, else one of 6 seconds
    db::Value created = shape == 0   ? db::Value(nullptr)
                        : shape == 1 ? db::Value(std::int64_t{20200101})
                                     : db::Value("2026-03-0" + std::to_string(1 + rng() % 2) + " 10:00:0" +
                                                 std::to_string(rng() % 3));
    ins->bind(1, rows[i].second)
        .bind(2, "t" + std::to_string(i))
        .bind(3, rows[i].first)
        .bind(4, "hash" + std::to_string(i))
        .bind(5, "token " + std::to_string(i))
        .bind(6, static_cast<bool>(rng() % 2))
        .bind(7, created)
        .bind(8, std::optional<std::string>("2026-03-05 00:00:00"));
    ASSERT_TRUE(ins->exec());
  }
  exec("COMMIT");

  using Summary = std::tuple<std::string, std::optional<std::string>, std::string, std::string, bool,
                             std::optional<std::string>, std::optional<std::string>, bool>;
  const auto summary = [](const storage::TokenSummaryRow& r) {
    return Summary{r.id, r.display_name, r.allowed_paths, r.allowed_ips, r.writable, r.expires_at, r.last_used_at,
                   r.revoked};
  };
  for (std::size_t v = 0; v < 3; ++v) {
    const std::string vault = "v" + std::to_string(v + 1);
    auto st = conn_->prepare(kSortedSql);
    ASSERT_TRUE(st);
    st->bind(1, vault);
    std::vector<Summary> sorted;
    const auto stored_rows = st->collect(storage::decode_token_summary_row).value();
    for (const auto& r : stored_rows) sorted.push_back(summary(r));
    ASSERT_EQ(sorted.size(), sizes[v]);
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, sizes[v] - 1, sizes[v], sizes[v] + 1,
                             kTokenPageStep}) {
      test::LogCapture capture("quillmere::db=debug");
      auto listed = await(list_vault_tokens(*pool_, vault, step));
      ASSERT_TRUE(listed) << listed.error().text;
      std::vector<Summary> got;
      for (const auto& r : *listed) got.push_back(summary(r));
      EXPECT_EQ(got, sorted) << vault << " step " << step;
      // A step ends only once it has read its rows, or at the vault's last row: it goes on from one
      // created_at to the older ones itself.
      EXPECT_EQ(capture.matching("BEGIN DEFERRED").size(), sizes[v] / step + 1) << vault << " step " << step;
      std::set<std::string> texts;
      for (const std::string& line : capture.matching("FROM api_tokens WHERE vault_id = ?1")) {
        constexpr std::string_view kOpen = "db.statement=\"";
        const std::size_t from = line.find(kOpen) + kOpen.size();
        texts.insert(line.substr(from, line.find("\" elapsed_us") - from));
      }
      EXPECT_FALSE(texts.empty());
      for (const std::string& sql : texts) {
        auto plan = conn_->prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(plan) << sql;
        const auto details = plan->collect([](const db::Statement& s) { return s.text("detail"); }).value();
        for (const std::string& d : details) {
          EXPECT_EQ(d.find("TEMP B-TREE"), std::string::npos) << sql;
          EXPECT_NE(d.find("SEARCH api_tokens USING INDEX idx_tokens_vault_created "), std::string::npos) << d;
          // A step that goes on within one created_at seeks to its rowid: it never reads again the
          // rows of that created_at that earlier steps read.
          if (sql.find("rowid > ?") != std::string::npos) {
            EXPECT_NE(d.find("rowid>?"), std::string::npos) << d;
          }
        }
      }
    }
  }
}


// The page in steps gives its connection to a request waiting for one once a slice. Steps of one
// row make a walk of many slices.
TEST_F(TokenStore, PageStepsLetOtherReadsOfThePoolIn) {
  constexpr std::size_t kTokens = 5000, kReads = 10;
  auto ins = conn_->prepare(
      "INSERT INTO api_tokens (id, vault_id, token_hash, vault_key_enc, vault_key_nonce, token_key_enc, "
      "token_key_nonce, created_at) VALUES (?, 'v1', ?, x'00', x'00', x'00', x'00', '2026-03-01 10:00:00')");
  ASSERT_TRUE(ins);
  exec("BEGIN");
  for (std::size_t i = 0; i < kTokens; ++i)
    ASSERT_TRUE(ins->bind(1, "t" + std::to_string(i)).bind(2, "h" + std::to_string(i)).exec());
  exec("COMMIT");
  std::size_t listed = 0;
  const std::size_t during =
      test::reads_during_walk(path_, kReads, [&](db::Pool& one) -> boost::asio::awaitable<void> {
        auto rows = co_await list_vault_tokens(one, "v1", 1);
        listed = rows ? rows->size() : 0;
      });
  EXPECT_EQ(listed, kTokens);
  EXPECT_EQ(during, kReads);
}

TEST_F(TokenStore, RenewalRules) {
  NewApiToken renewable = args();
  renewable.ttl_seconds = 3600;
  const std::string text = mint_ok(renewable);
  const std::string hash = crypto::sha256_hex(text);
  const std::string fixed = mint_ok();

  auto expiry_of = [&](std::string_view t) { return *UtcTime::parse_rfc3339(*stored(t)->expires_at); };
  auto renew = [&](std::string_view h, std::optional<std::int64_t> by) {
    return await(renew_token(*pool_, h, by));
  };
  auto refused = [&](std::string_view h, std::optional<std::int64_t> by, AppError::Kind kind,
                     std::string_view msg) {
    const auto before = stored(text)->expires_at;
    auto r = renew(h, by);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().text, msg);
    EXPECT_EQ(stored(text)->expires_at, before);
  };

  // From now, shorter than what was left included.
  UtcTime t0 = UtcTime::now();
  ASSERT_TRUE(renew(hash, 60));
  EXPECT_GE(expiry_of(text), *t0.plus_seconds(60));
  EXPECT_LE(expiry_of(text), *UtcTime::now().plus_seconds(60));
  // Without an increment: the renew period.
  t0 = UtcTime::now();
  ASSERT_TRUE(renew(hash, std::nullopt));
  EXPECT_GE(expiry_of(text), *t0.plus_seconds(3600));

  refused(hash, 0, AppError::Kind::BadRequest, "nothing to renew");
  refused(hash, -5, AppError::Kind::BadRequest, "nothing to renew");
  refused(hash, std::numeric_limits<std::int64_t>::max(), AppError::Kind::BadRequest, kLifetimeOutOfRange);
  refused(hash, UtcTime::kMaxSeconds - UtcTime::now().unix_seconds() + 5, AppError::Kind::BadRequest,
          kLifetimeOutOfRange);
  refused(crypto::sha256_hex(fixed), 60, AppError::Kind::BadRequest, "token is not renewable");
  refused(crypto::sha256_hex("qm.none"), 60, AppError::Kind::PermissionDenied, "");

  // A renewable token without a stored period and no increment has nothing to renew.
  exec("UPDATE api_tokens SET renew_period = NULL");
  refused(hash, std::nullopt, AppError::Kind::BadRequest, "nothing to renew");

  set_expiry(text, UtcTime::now().plus_seconds(-1)->stored_form());
  refused(hash, 60, AppError::Kind::PermissionDenied, "");
  set_expiry(text, UtcTime::now().plus_seconds(100)->stored_form());
  ASSERT_TRUE(await(revoke_token_by_hash(*pool_, hash)).value());
  refused(hash, 60, AppError::Kind::PermissionDenied, "");
}

TEST_F(TokenStore, RewrapCoversUnrevokedTokensOnlyAndFailsWhole) {
  const std::string live = mint_ok();
  const std::string expired = mint_ok();
  const std::string revoked = mint_ok();
  set_expiry(expired, UtcTime::now().plus_seconds(-60)->stored_form());
  ASSERT_TRUE(await(revoke_token_by_hash(*pool_, crypto::sha256_hex(revoked))).value());
  const auto revoked_before = stored(revoked);

  const Key new_key = random_key();
  auto done = await(pool_->write([&](db::Connection& c) -> std::expected<std::size_t, db::DbError> {
    auto r = rewrap_vault_tokens(c, master_, "v1", new_key);
    if (!r) return std::unexpected(db::DbError(r.error().text));
    return *r;
  }));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 2u);

  auto opens_to = [&](std::string_view text) {
    auto s = stored(text);
    auto tk = unwrap_token_key(master_, s->token_key_nonce, s->token_key_enc).value();
    return unwrap_token_key(tk, s->vault_key_nonce, s->vault_key_enc).value();
  };
  EXPECT_EQ(opens_to(live), new_key);
  EXPECT_EQ(opens_to(expired), new_key);
  EXPECT_EQ(opens_to(revoked), vault_key_);
  EXPECT_EQ(stored(revoked)->vault_key_enc, revoked_before->vault_key_enc);

  // One corrupt token key fails the pass; inside the caller's transaction nothing changes.
  const auto live_before = stored(live);
  exec("UPDATE api_tokens SET token_key_nonce = x'0102' WHERE revoked = 0 AND expires_at IS NOT NULL");
  auto failed = await(pool_->write([&](db::Connection& c) -> std::expected<std::size_t, db::DbError> {
    auto r = rewrap_vault_tokens(c, master_, "v1", random_key());
    if (!r) return std::unexpected(db::DbError(r.error().text));
    return *r;
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "corrupt nonce");
  EXPECT_EQ(stored(live)->vault_key_enc, live_before->vault_key_enc);

  exec("UPDATE api_tokens SET token_key_nonce = x'000000000000000000000000' WHERE expires_at IS NOT NULL");
  auto c = db::Connection::open({.path = dir_ / "quillmere.db"}).value();
  auto r = rewrap_vault_tokens(*c, master_, "v1", random_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "rotation decrypt failed");
}

}  // namespace
}  // namespace qm::tokens
