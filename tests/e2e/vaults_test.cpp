// Dashboard, vault creation, the vault and settings pages, membership and key rotation against the
// real binary over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

class Vaults : public ServerTest {
 protected:
  virtual ServerOptions options() { return {}; }
  void SetUp() override { start_server(options()); }

  std::string sign_in(std::string_view name, std::string_view password) {
    std::string session = e2e::sign_in(*server_, GetParam(), name, password);
    EXPECT_EQ(session.size(), 43u) << name;
    return session;
  }

  // The master account, alice and bob, an initialised and unsealed instance; signs everyone in.
  void set_up_unsealed() {
    master_ = setup_master(*server_, GetParam(), "admin", "master-password");
    ASSERT_EQ(master_.size(), 43u);
    for (std::string_view name : {"alice", "bob"})
      ASSERT_TRUE(create_user(*server_, GetParam(), master_, name, "member-password"));
    share_ = init_and_unseal(*server_, GetParam());
    ASSERT_FALSE(share_.empty());
    alice_ = sign_in("alice", "member-password");
    bob_ = sign_in("bob", "member-password");
  }

  std::string create_vault(std::string_view name) {
    return e2e::create_vault(*server_, GetParam(), master_, name, " for tests ");
  }

  std::string alice_, bob_, share_;
};

TEST_P(Vaults, DashboardRedirectsBeforeUnsealAndWithoutSession) {
  // Uninitialised, and no user yet: the unseal page comes first.
  EXPECT_EQ(get_page("/gui").header("location"), "/gui/unseal");
  set_up_unsealed();
  EXPECT_EQ(get_page("/gui/").header("location"), "/gui/login");
  for (std::string_view path : {"/gui/vaults/new", "/gui/vaults/x", "/gui/vaults/x/settings"})
    EXPECT_EQ(get_page(path).header("location"), "/gui/login") << path;
  EXPECT_EQ(post("/gui/vaults/x/rotate", "", "").header("location"), "/gui/login");

  auto master_home = get_page("/gui/", master_);
  EXPECT_EQ(master_home.status, 200);
  for (std::string_view part : {"No vaults yet.", "/gui/vaults/new", "/gui/seal", "pill ok\">master"})
    EXPECT_TRUE(contains(master_home.body, part)) << part;
  auto member_home = get_page("/gui/", alice_);
  EXPECT_TRUE(contains(member_home.body, "pill warn\">user"));
  EXPECT_FALSE(contains(member_home.body, "/gui/vaults/new"));
}

TEST_P(Vaults, CreationMembershipAndRotation) {
  set_up_unsealed();
  // Only the master creates vaults; refusals re-render the form with 400.
  EXPECT_EQ(get_page("/gui/vaults/new", alice_).status, 403);
  auto refused = post("/gui/vaults", form({{"name", "prod"}}), alice_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(contains(refused.body, "Only the master user can perform this action."));
  const std::string vault = create_vault("  prod  ");
  ASSERT_EQ(vault.size(), 36u);
  EXPECT_EQ(db_value("SELECT name || '|' || description FROM vaults"), "prod|for tests");
  for (auto [name, message] : {std::pair{"prod", "a vault with that name already exists"},
                               std::pair{" \t ", "vault name is required"}}) {
    auto r = post("/gui/vaults", form({{"name", name}}), master_);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(contains(r.body, message)) << message;
  }

  const std::string base = "/gui/vaults/" + vault;
  auto master_view = get_page(base, master_);
  EXPECT_EQ(master_view.status, 200);
  EXPECT_TRUE(
      contains(master_view.body, "You manage access to this vault but cannot read its secret contents."));
  EXPECT_TRUE(contains(master_view.body, base + "/settings"));
  EXPECT_FALSE(contains(master_view.body, base + "/tokens"));
  EXPECT_EQ(get_page(base, alice_).status, 403);
  EXPECT_EQ(get_page("/gui/vaults/00000000-0000-4000-8000-000000000000", master_).status, 404);

  // Assign: refusals on the settings page, then grants.
  for (auto [user, role, message] :
       {std::tuple{"alice", "Admin", "Invalid role."}, std::tuple{"nobody", "admin", "no such user"},
        std::tuple{"admin", "viewer", "the master user cannot be a vault member"}}) {
    auto r = post(base + "/assign", form({{"username", user}, {"role", role}}), master_);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, message)) << message;
  }
  auto granted = post(base + "/assign", form({{"username", " alice "}, {"role", " admin "}}), master_);
  EXPECT_EQ(granted.status, 303);
  EXPECT_EQ(granted.header("location"), base + "/settings");
  ASSERT_EQ(post(base + "/assign", form({{"username", "bob"}, {"role", "viewer"}}), alice_).status, 303);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'GRANT' AND response_code = 200"),
            "2");

  auto alice_view = get_page(base, alice_);
  EXPECT_TRUE(contains(alice_view.body, "No secrets yet."));
  EXPECT_TRUE(contains(alice_view.body, base + "/settings"));
  EXPECT_TRUE(contains(alice_view.body, base + "/secret/new"));
  auto bob_view = get_page(base, bob_);
  EXPECT_EQ(bob_view.status, 200);
  EXPECT_FALSE(contains(bob_view.body, base + "/settings"));
  EXPECT_FALSE(contains(bob_view.body, base + "/secret/new"));
  EXPECT_TRUE(contains(get_page("/gui/", bob_).body, base));
  EXPECT_EQ(get_page(base + "/settings", bob_).status, 403);
  EXPECT_EQ(post(base + "/rotate", "", bob_).status, 403);

  // Rotation by an admin answers the settings page directly and is audited.
  const std::string escrow = db_value("SELECT hex(vault_key_enc_master) FROM vaults");
  auto rotated = post(base + "/rotate", "", alice_);
  EXPECT_EQ(rotated.status, 200);
  EXPECT_TRUE(contains(rotated.body, "Vault key rotated."));
  EXPECT_NE(db_value("SELECT hex(vault_key_enc_master) FROM vaults"), escrow);
  EXPECT_EQ(db_value("SELECT MIN(key_version) FROM vault_user_keys"), "2");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'ROTATE' AND response_code = 200"),
            "1");
  auto missing = post("/gui/vaults/00000000-0000-4000-8000-000000000000/rotate", "", master_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"errors":["not found"]})");

  // Revocation removes bob and rotates again.
  const std::string bob_id = db_value("SELECT id FROM users WHERE username = 'bob'");
  auto settings = get_page(base + "/settings", alice_);
  EXPECT_TRUE(contains(settings.body, "value=\"" + bob_id + "\""));
  auto revoked = post(base + "/revoke", form({{"user_id", bob_id}}), alice_);
  EXPECT_EQ(revoked.status, 303);
  EXPECT_EQ(get_page(base, bob_).status, 403);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM vault_user_keys"), "1");
  EXPECT_EQ(db_value("SELECT key_version FROM vault_user_keys"), "3");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'REVOKE'"), "1");

  // Once sealed, vault pages answer the sealed page and the dashboard sends to the unseal page.
  ASSERT_EQ(post("/gui/seal", "", master_).status, 303);
  auto sealed = get_page(base, alice_);
  EXPECT_EQ(sealed.status, 200);
  EXPECT_TRUE(contains(sealed.body, kSealedText));
  EXPECT_EQ(get_page("/gui/", alice_).header("location"), "/gui/unseal");
}

// After rotations (one on demand, one by revocation) every member, every stored version and every
// live token still opens the vault under the new key.
TEST_P(Vaults, SecretsAndTokensSurviveRotation) {
  set_up_unsealed();
  const std::string vault = create_vault("ops");
  const std::string base = "/gui/vaults/" + vault;
  ASSERT_EQ(post(base + "/assign", form({{"username", "alice"}, {"role", "editor"}}), master_).status, 303);
  ASSERT_EQ(post(base + "/assign", form({{"username", "bob"}, {"role", "viewer"}}), master_).status, 303);
  for (std::string_view data : {R"({"password":"one"})", R"({"password":"two"})"})
    ASSERT_EQ(
        post(base + "/secret", form({{"path", "db/pw"}, {"data", data}, {"max_reads", ""}}), alice_).status,
        303);
  auto minted = post(base + "/tokens",
                     form({{"display_name", "ci"},
                           {"allowed_paths", "*"},
                           {"allowed_ips", ""},
                           {"ttl_hours", ""},
                           {"access", "rw"}}),
                     alice_);
  ASSERT_EQ(minted.status, 200) << minted.body;
  const auto at = minted.body.find("qm.");
  ASSERT_NE(at, std::string::npos);
  const std::string token = minted.body.substr(at, 46);

  ASSERT_EQ(post(base + "/rotate", "", master_).status, 200);
  const std::string bob_id = db_value("SELECT id FROM users WHERE username = 'bob'");
  ASSERT_EQ(post(base + "/revoke", form({{"user_id", bob_id}}), master_).status, 303);

  auto view = get_page(base + "/secret?path=db%2Fpw", alice_);
  EXPECT_EQ(view.status, 200);
  EXPECT_TRUE(contains(view.body, "two")) << view.body;
  HttpRequest api;
  api.url = server_->url("/v1/secret/data/db/pw");
  api.protocol = GetParam();
  api.headers.push_back({"x-vault-token", token});
  auto read = send(api);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(contains(read.body, R"("password":"two")")) << read.body;
  EXPECT_EQ(get_page(base, bob_).status, 403);
}

// How far the resident memory of process `pid` rises from now until the next call, in KiB: the
// first call resets the peak (clear_refs) and notes VmRSS, the second gives VmHWM above it. Linux
// only; -1 where it cannot be read.
class MemoryRise {
 public:
  explicit MemoryRise(int pid) : base_("/proc/" + std::to_string(pid)) {
    std::ofstream(base_ + "/clear_refs") << "5";
    start_ = field("VmRSS:");
  }
  long kib() const {
    const long peak = field("VmHWM:");
    return peak < 0 || start_ < 0 ? -1 : std::max(peak - start_, 0L);
  }

 private:
  long field(std::string_view name) const {
    std::ifstream status(base_ + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(name)) return std::stol(line.substr(name.size()));
    return -1;
  }
  std::string base_;
  long start_ = -1;
};

// A rotation rewrites the vault's versions in batches inside its one transaction: of at most 64 rows,
// and of at most 1 MiB of values. In each vault a damaged row in the last batch fails the rotation
// and leaves every row, the escrow and the token's wrap as they were; once repaired, a rotation
// reaches every version. "many" holds two full batches of small values and one row more; "large"
// holds 48 values of 1.5 MiB, a batch of two rows each, and the rotation's memory rises by less than
// its bound of 64 MiB, below the 72 MiB the vault holds.
TEST_P(Vaults, RotationPastOneBatchRewritesEveryVersionOrNothing) {
  struct Fill {
    std::string vault;
    int versions;
    std::size_t value_bytes;  // 0: a short value
  };
  set_up_unsealed();
  for (const Fill& fill : {Fill{"many", 2 * 64 + 1, 0}, Fill{"large", 48, 1536 * 1024}}) {
    SCOPED_TRACE(fill.vault);
    const std::string vault = create_vault(fill.vault);
    const std::string base = "/gui/vaults/" + vault;
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault, "alice", "editor"));
    const std::string token = mint_token(*server_, GetParam(), alice_, vault,
                                         "display_name=rw&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
    ASSERT_FALSE(token.empty());
    auto value = [&](int i) { return "v" + std::to_string(i) + std::string(fill.value_bytes, 'x'); };
    auto kv = [&](const std::string& method, int i) {
      char path[32];
      std::snprintf(path, sizeof path, "/v1/secret/data/s/%03d", i);
      std::optional<std::string> body;
      std::vector<std::pair<std::string, std::string>> headers = {{"X-Vault-Token", token}};
      if (method == "POST") {
        body = "{\"data\":\"" + value(i) + "\"}";
        headers.emplace_back("Content-Type", "application/json");
      }
      return request(method, path, std::move(body), std::move(headers));
    };
    auto every_version_reads = [&] {
      for (int i = 0; i < fill.versions; ++i) {
        auto r = kv("GET", i);
        ASSERT_EQ(r.status, 200) << i << " " << r.body.substr(0, 200);
        ASSERT_TRUE(contains(r.body, "\"data\":{\"data\":\"" + value(i) + "\"")) << r.body.substr(0, 200);
      }
    };
    for (int i = 0; i < fill.versions; ++i) ASSERT_EQ(kv("POST", i).status, 200) << i;

    const std::string in_vault = "vault_id = (SELECT id FROM vaults WHERE name = '" + fill.vault + "')";
    const std::string rows =
        "SELECT group_concat(v, ',') FROM (SELECT hex(value_enc) || ':' || hex(value_nonce) AS v "
        "FROM secrets WHERE " +
        in_vault + " ORDER BY id)";
    const std::string wraps =
        "SELECT hex(vault_key_enc_master) || (SELECT group_concat(hex(vault_key_enc), ',') "
        "FROM api_tokens WHERE " +
        in_vault + ") FROM vaults WHERE name = '" + fill.vault + "'";
    const std::string rotations = "SELECT COUNT(*) FROM audit_log WHERE operation = 'ROTATE'";
    const std::string rotated_before = db_value(rotations);
    char last_path[32];
    std::snprintf(last_path, sizeof last_path, "s/%03d", fill.versions - 1);
    const std::string last = in_vault + " AND path = '" + last_path + "'";
    const std::string nonce = db_value("SELECT hex(value_nonce) FROM secrets WHERE " + last);
    ASSERT_EQ(nonce.size(), 24u);
    sqlite_exec(database_path(*server_), "UPDATE secrets SET value_nonce = x'00' WHERE " + last + ";");
    ASSERT_EQ(db_value("SELECT hex(value_nonce) FROM secrets WHERE " + last), "00");
    const std::string rows_before = db_value(rows);
    const std::string wraps_before = db_value(wraps);
    auto failed = post(base + "/rotate", "", master_);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"errors":["internal error"]})");
    EXPECT_EQ(db_value(rows), rows_before);
    EXPECT_EQ(db_value(wraps), wraps_before);
    EXPECT_EQ(db_value(rotations), rotated_before);

    sqlite_exec(database_path(*server_),
                "UPDATE secrets SET value_nonce = x'" + nonce + "' WHERE " + last + ";");
    every_version_reads();
    const MemoryRise rise(server_->pid());
    ASSERT_EQ(post(base + "/rotate", "", master_).status, 200);
#if !defined(__SANITIZE_ADDRESS__)  // whose quarantine keeps every freed block resident
    if (fill.value_bytes > 0) {
      // The batches hold about 1 MiB of values and their new ciphertexts, one plaintext and SQLite's
      // page caches, the rotation's own up to 48 MiB of its changes; all 48 values at once would be
      // 72 MiB of ciphertext alone.
      constexpr long kBoundKib = 64 * 1024;
      EXPECT_LT(rise.kib(), kBoundKib) << "the rotation's peak memory above its start, KiB";
    }
#endif
    EXPECT_NE(db_value(wraps), wraps_before);
    every_version_reads();
  }
}

// A revoke commits its deletion before it rotates: when the rotation fails on a damaged public key of
// the remaining member, the answer is 500, the revoked member stays removed, the vault key is
// unchanged (escrow and the remaining wrap as they were, the secret still opens) and no REVOKE row
// is written; once repaired, a rotation from the settings page replaces the key.
TEST_P(Vaults, RevokeStandsWhenItsRotationFails) {
  set_up_unsealed();
  const std::string vault = create_vault("ops");
  const std::string base = "/gui/vaults/" + vault;
  ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault, "alice", "admin"));
  ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault, "bob", "viewer"));
  ASSERT_EQ(post(base + "/secret",
                 form({{"path", "db/pw"}, {"data", R"({"password":"one"})"}, {"max_reads", ""}}), alice_)
                .status,
            303);
  const std::string bob_id = db_value("SELECT id FROM users WHERE username = 'bob'");
  const std::string alice_key = db_value("SELECT hex(public_key) FROM users WHERE username = 'alice'");
  ASSERT_EQ(alice_key.size(), 64u);
  const std::string escrow = "SELECT hex(vault_key_enc_master) FROM vaults WHERE name = 'ops'";
  const std::string alice_wrap =
      "SELECT hex(vault_key_enc) || ':' || hex(granter_public_key) || ':' || key_version FROM "
      "vault_user_keys WHERE user_id = (SELECT id FROM users WHERE username = 'alice')";
  const std::string escrow_before = db_value(escrow);
  const std::string wrap_before = db_value(alice_wrap);
  ASSERT_FALSE(wrap_before.empty());
  sqlite_exec(database_path(*server_),
              "UPDATE users SET public_key = x'" + alice_key.substr(0, 62) + "' WHERE username = 'alice';");
  ASSERT_EQ(db_value("SELECT length(public_key) FROM users WHERE username = 'alice'"), "31");

  auto failed = post(base + "/revoke", form({{"user_id", bob_id}}), master_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"errors":["internal error"]})");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM vault_user_keys WHERE user_id = '" + bob_id + "'"), "0");
  EXPECT_EQ(get_page(base, bob_).status, 403);
  EXPECT_EQ(db_value(escrow), escrow_before);
  EXPECT_EQ(db_value(alice_wrap), wrap_before);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'REVOKE'"), "0");
  auto view = get_page(base + "/secret?path=db%2Fpw", alice_);
  EXPECT_EQ(view.status, 200);
  EXPECT_TRUE(contains(view.body, "one")) << view.body;

  sqlite_exec(database_path(*server_),
              "UPDATE users SET public_key = x'" + alice_key + "' WHERE username = 'alice';");
  ASSERT_EQ(post(base + "/rotate", "", alice_).status, 200);
  EXPECT_NE(db_value(escrow), escrow_before);
  EXPECT_EQ(db_value("SELECT key_version FROM vault_user_keys"), "2");
  EXPECT_TRUE(contains(get_page(base + "/secret?path=db%2Fpw", alice_).body, "one"));
}

// A restart with sessions that expire as they are made: only the dashboard removes the stale entry.
TEST_P(Vaults, OnlyTheDashboardRemovesAnExpiredSession) {
  set_up_unsealed();
  auto init_row = db_value("SELECT COUNT(*) FROM system_init");
  ASSERT_EQ(init_row, "1");
  server_->stop();
  auto first = std::move(server_);
  ServerOptions o;
  o.home = first->home();
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\n[security]\nsession_ttl_hours = 0\n";
  server_ = std::make_unique<ServerProcess>(o);
  ASSERT_TRUE(server_->start()) << server_->stdout_text() << server_->stderr_text();
  ASSERT_EQ(unseal(*server_, GetParam(), share_).status, 200);

  const std::string stale = sign_in("alice", "member-password");
  ASSERT_FALSE(stale.empty());
  const std::string rows =
      "SELECT COUNT(*) FROM gui_sessions WHERE user_id = (SELECT id FROM users WHERE username = 'alice')";
  const std::string before = db_value(rows);
  EXPECT_EQ(get_page("/gui/vaults/x", stale).header("location"), "/gui/login");
  EXPECT_EQ(db_value(rows), before);
  EXPECT_EQ(get_page("/gui/", stale).header("location"), "/gui/login");
  EXPECT_EQ(std::stoi(db_value(rows)), std::stoi(before) - 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Vaults, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
