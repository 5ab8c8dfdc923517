// Concurrent key/value readers against the real binary: a secret limited to 5 reads, read by 64
// clients at once over separate connections, is answered exactly 5 times, and every read is audited.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Mints one read-write token as a vault editor, stores a read-limited secret with it, then
// releases a crowd of threads that all read that secret through the same helper. The answers are
// collected without judging them until every thread has joined, then compared with the secret's
// row and the audit rows. SetUp must finish first, since the threads share its token unlocked and
// only read it.
class KvConcurrency : public ServerTest {
 protected:
  void SetUp() override {
    start_with_master({"ed"}, "user-password");
    // A fatal failure inside the helper returns only from the helper, so it is checked for here
    // before the server is used.
    if (HasFatalFailure()) return;
    vault_ = create_vault(*server_, GetParam(), master_, "main");
    ASSERT_EQ(vault_.size(), 36u);
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ed", "editor"));
    const std::string editor = sign_in(*server_, GetParam(), "ed", "user-password");
    ASSERT_FALSE(editor.empty());
    token_ = mint_token(*server_, GetParam(), editor, vault_,
                        "display_name=rw&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
    ASSERT_FALSE(token_.empty());
  }

  HttpResponse kv(const std::string& method, const std::string& path, std::optional<std::string> json = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Vault-Token", token_}};
    if (json) headers.emplace_back("Content-Type", "application/json");
    return request(method, path, std::move(json), std::move(headers));
  }

  std::string vault_, token_;
};

TEST_P(KvConcurrency, SixtyFourReadersOfAFiveReadSecretGetExactlyFiveValues) {
  constexpr int kReaders = 64;
  auto w = kv("POST", "/v1/secret/data/once", R"({"data":"s3cret","options":{"max_reads":5}})");
  ASSERT_EQ(w.status, 200) << w.body;

  // Sized up front so that each thread writes only its own element; no lock is needed, and the
  // joins make the results visible here.
  std::vector<HttpResponse> answers(kReaders);
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Each thread counts itself in and spins until all 64 have arrived; otherwise early readers
      // could use up the limit before later ones started.
      ++ready;
      while (ready.load() < kReaders) std::this_thread::yield();
      answers[i] = kv("GET", "/v1/secret/data/once");
    });
  }
  for (auto& t : readers) t.join();

  int values = 0, not_found = 0;
  std::vector<std::string> remaining;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok()) << a.error;
    if (a.status == 200) {
      ++values;
      EXPECT_TRUE(
          contains(a.body, R"("data":{"data":"s3cret","metadata":{"destroyed":false,"reads_remaining":)"))
          << a.body;
      remaining.push_back(between(a.body, "\"reads_remaining\":", ","));
    } else {
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(a.body, R"({"errors":["not found"]})");
      ++not_found;
    }
  }
  EXPECT_EQ(values, 5);
  EXPECT_EQ(not_found, kReaders - 5);
  // Answers lie in thread order, not serving order. The five reads should report 4 down to 0 left,
  // so a repeated number would reveal two reads that saw the same count.
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(db_value("SELECT read_count || '|' || destroyed FROM secrets WHERE path = 'once'"), "5|1");
  // These counts filter by operation and code alone, so another READ added to this test would
  // change them; here 5 + 59 = 64.
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'READ' AND response_code = 200"), "5");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'READ' AND response_code = 404"),
            std::to_string(kReaders - 5));
}

INSTANTIATE_TEST_SUITE_P(Protocols, KvConcurrency, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
