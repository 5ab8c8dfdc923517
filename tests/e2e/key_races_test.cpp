// Vault-key rotation racing everything that opens the vault key, against the real binary over
// HTTP/1.1 and HTTP/2: concurrent rotations, a member revoke, API writes and reads, GUI token mints
// and AppRole logins, all on one vault. No answer may be a 5xx or a refusal, every written version
// must read back, every minted token must read, and the revoked member must be refused. Every loop
// has a fixed count, and every request curl's own time limit.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

constexpr const char* kPassword = "race-password";
constexpr int kRotatorThreads = 3;
constexpr int kRotationsEach = 4;  // 12 rotations per race
constexpr int kRacerThreads = 2;
constexpr int kRacesEach = 5;

class KeyRaces : public ServerTest {
 protected:
  void SetUp() override {
    start_with_master({"ed", "gone"}, kPassword);
    if (HasFatalFailure()) return;
    vault_ = create_vault(*server_, GetParam(), master_, "races");
    ASSERT_FALSE(vault_.empty());
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ed", "editor"));
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "gone", "viewer"));
    editor_ = sign_in(*server_, GetParam(), "ed", kPassword);
    gone_ = sign_in(*server_, GetParam(), "gone", kPassword);
    ASSERT_FALSE(editor_.empty() || gone_.empty());
    gone_id_ = db_value("SELECT id FROM users WHERE username = 'gone'");
    token_ = mint();
    ASSERT_FALSE(token_.empty());
    ASSERT_EQ(write("seed", "\"seed-value\"").status, 200);
  }

  std::string mint() {
    return mint_token(*server_, GetParam(), editor_, vault_,
                      "display_name=race&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
  }
  HttpResponse write(const std::string& path, const std::string& value) {
    return request("POST", "/v1/secret/data/" + path, "{\"data\":" + value + "}",
                   {{"x-vault-token", token_}, {"content-type", "application/json"}});
  }
  HttpResponse read(const std::string& path, const std::string& token) {
    return request("GET", "/v1/secret/data/" + path, std::nullopt, {{"x-vault-token", token}});
  }
  // The stored value a read answers (the envelope's data.data), or "" when it is not a 200.
  std::string value_of(const std::string& path, const std::string& token) {
    auto r = read(path, token);
    return r.status == 200 ? between(r.body, "\"data\":{\"data\":", ",\"metadata\"") : "";
  }

  // Records an answer that is not the expected one (a 5xx, a refusal, anything else).
  void expect(const std::string& what, const HttpResponse& r, long status) {
    if (r.status == status) return;
    std::lock_guard<std::mutex> lock(mu_);
    wrong_.push_back(what + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200) + r.error);
  }

  // Runs the rotations (and `also` alongside them), each worker on its own thread, and waits.
  void race(std::vector<std::function<void()>> also) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kRotatorThreads; ++t)
      threads.emplace_back([this] {
        for (int k = 0; k < kRotationsEach; ++k)
          expect("rotate", post("/gui/vaults/" + vault_ + "/rotate", "", master_), 200);
      });
    for (auto& f : also) threads.emplace_back(std::move(f));
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(wrong_.empty()) << wrong_.size() << " wrong answers, the first: " << wrong_.front();
  }

  // `work` on kRacerThreads threads, kRacesEach times each (thread and round numbers passed in).
  std::vector<std::function<void()>> racers(std::function<void(int, int)> work) {
    std::vector<std::function<void()>> out;
    for (int t = 0; t < kRacerThreads; ++t)
      out.emplace_back([work, t] {
        for (int k = 0; k < kRacesEach; ++k) work(t, k);
      });
    return out;
  }

  // After a race: the seed still reads with the first token, and the vault settings open.
  void expect_vault_intact() {
    EXPECT_EQ(value_of("seed", token_), "\"seed-value\"");
    EXPECT_EQ(get_page("/gui/vaults/" + vault_ + "/secret?path=seed", editor_).status, 200);
  }

  std::string vault_, editor_, gone_, gone_id_, token_;
  std::mutex mu_;
  std::vector<std::string> wrong_;
};

TEST_P(KeyRaces, ConcurrentRotations) {
  race({});
  expect_vault_intact();
}

TEST_P(KeyRaces, RevokeDuringRotations) {
  race({[this] {
    expect("revoke", post("/gui/vaults/" + vault_ + "/revoke", form({{"user_id", gone_id_}}), master_), 303);
  }});
  expect_vault_intact();
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM vault_user_keys WHERE user_id = '" + gone_id_ + "'"), "0");
  EXPECT_EQ(get_page("/gui/vaults/" + vault_ + "/secret?path=seed", gone_).status, 403);
}

TEST_P(KeyRaces, ApiWritesDuringRotations) {
  race(racers([this](int t, int k) {
    const std::string path = "w/" + std::to_string(t) + "/" + std::to_string(k);
    expect("write " + path, write(path, "\"" + path + "\""), 200);
  }));
  for (int t = 0; t < kRacerThreads; ++t)
    for (int k = 0; k < kRacesEach; ++k) {
      const std::string path = "w/" + std::to_string(t) + "/" + std::to_string(k);
      EXPECT_EQ(value_of(path, token_), "\"" + path + "\"") << path;
    }
  expect_vault_intact();
}

TEST_P(KeyRaces, ApiReadsDuringRotations) {
  race(racers([this](int, int) {
    auto r = read("seed", token_);
    expect("read", r, 200);
    if (r.status == 200 && !contains(r.body, "\"data\":{\"data\":\"seed-value\""))
      expect("read value", HttpResponse{}, 200);
  }));
  expect_vault_intact();
}

TEST_P(KeyRaces, GuiMintsDuringRotations) {
  std::mutex minted_mu;
  std::vector<std::string> minted;
  race(racers([&](int, int) {
    const std::string token = mint();
    if (token.empty()) expect("mint", HttpResponse{}, 200);
    std::lock_guard<std::mutex> lock(minted_mu);
    minted.push_back(token);
  }));
  for (const auto& token : minted) EXPECT_EQ(value_of("seed", token), "\"seed-value\"") << token;
  expect_vault_intact();
}

TEST_P(KeyRaces, AppRoleLoginsDuringRotations) {
  ASSERT_EQ(post("/gui/vaults/" + vault_ + "/approles", "name=racer", editor_).status, 303);
  const std::string row = db_value("SELECT id FROM approles WHERE name = 'racer'");
  auto page = post("/gui/vaults/" + vault_ + "/approles/" + row + "/secret-id", "", editor_);
  ASSERT_EQ(page.status, 200);
  const std::string role_id = between(
      page.body, "<div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">", "<");
  const std::string secret_id = between(page.body, "color:var(--brand)\">", "<");
  const std::string body = "{\"role_id\":\"" + role_id + "\",\"secret_id\":\"" + secret_id + "\"}";

  std::mutex minted_mu;
  std::vector<std::string> minted;
  race(racers([&](int, int) {
    auto r = api("/v1/auth/approle/login", body);
    expect("login", r, 200);
    std::lock_guard<std::mutex> lock(minted_mu);
    minted.push_back(between(r.body, "\"client_token\":\"", "\""));
  }));
  for (const auto& token : minted) EXPECT_EQ(value_of("seed", token), "\"seed-value\"") << token;
  expect_vault_intact();
}

// Everything at once, the revoke included.
TEST_P(KeyRaces, AllTogether) {
  std::vector<std::function<void()>> work = racers([this](int t, int k) {
    const std::string path = "all/" + std::to_string(t) + "/" + std::to_string(k);
    expect("write " + path, write(path, "\"" + path + "\""), 200);
    expect("read", read("seed", token_), 200);
    if (mint().empty()) expect("mint", HttpResponse{}, 200);
  });
  work.push_back([this] {
    expect("revoke", post("/gui/vaults/" + vault_ + "/revoke", form({{"user_id", gone_id_}}), master_), 303);
  });
  race(std::move(work));
  for (int t = 0; t < kRacerThreads; ++t)
    for (int k = 0; k < kRacesEach; ++k) {
      const std::string path = "all/" + std::to_string(t) + "/" + std::to_string(k);
      EXPECT_EQ(value_of(path, token_), "\"" + path + "\"") << path;
    }
  EXPECT_EQ(get_page("/gui/vaults/" + vault_ + "/secret?path=seed", gone_).status, 403);
  expect_vault_intact();
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeyRaces, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
