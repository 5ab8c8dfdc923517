// HTTP/2 resets of GUI actions that write, sent 0.2 to 2 ms after the request while HTTP/1.1
// writers keep the write gate busy, against the real binary. A reset may end an action before it
// reaches the database, never between two of its steps: every flag a reset action changed has its
// audit row, a disabled user keeps no session, and a seal that wrote its audit row marks the file
// sealed. Every loop has a fixed count, every request curl's own time limit.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {
using namespace std::chrono_literals;

constexpr const char* kPassword = "reset-password";
constexpr int kUsers = 24;        // each disabled once, then enabled once if it was
constexpr int kSealTrials = 8;
constexpr int kWriterThreads = 24;

// One HTTP/2 connection with prior knowledge on loopback, on libnghttp2: requests whose stream is
// reset a given time after the request went out. What the server sends is read and dropped.
class ResettingClient {
 public:
  explicit ResettingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    connected_ = connected_ && flush();
  }
  ~ResettingClient() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  ResettingClient(const ResettingClient&) = delete;
  ResettingClient& operator=(const ResettingClient&) = delete;

  // POSTs `path` without a body as `session`, and resets the stream `delay` after the request was
  // written. False when the connection failed.
  bool post_and_reset(const std::string& path, const std::string& session, std::chrono::microseconds delay) {
    std::string cookie = "qm_session=" + session;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":path", path}, {":scheme", "http"}, {":authority", "127.0.0.1"},
        {"cookie", cookie}, {"content-type", "application/x-www-form-urlencoded"}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0 || !flush()) return false;
    const auto at = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < at) {
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return flush() && drain();
  }
  bool connected() const { return connected_; }

 private:
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t k = ::send(fd_, data + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (k <= 0) return false;
        sent += k;
      }
    }
  }
  // Feeds whatever has arrived (settings, answers of streams that ended first) without waiting.
  bool drain() {
    char buf[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return flush();
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
        return false;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
};

class ResetAfterWrite : public ServerTest {
 protected:
  void SetUp() override {
    start_server();
    if (HasFatalFailure()) return;
    share_ = init_and_unseal(*server_, GetParam());
    ASSERT_FALSE(share_.empty());
    master_ = setup_master(*server_, GetParam(), "admin", "master-password");
    ASSERT_FALSE(master_.empty());
    ASSERT_TRUE(create_user(*server_, GetParam(), master_, "writer", kPassword));
    for (int i = 0; i < kUsers; ++i) {
      const std::string name = "user" + std::to_string(i);
      ASSERT_TRUE(create_user(*server_, GetParam(), master_, name, kPassword));
      ASSERT_FALSE(sign_in(*server_, GetParam(), name, kPassword).empty());  // a session to drop
      ids_.push_back(db_value("SELECT id FROM users WHERE username = '" + name + "'"));
    }
    const std::string vault = create_vault(*server_, GetParam(), master_, "load");
    ASSERT_FALSE(vault.empty());
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault, "writer", "editor"));
    const std::string writer = sign_in(*server_, GetParam(), "writer", kPassword);
    token_ = mint_token(*server_, GetParam(), writer, vault,
                        "display_name=load&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
    ASSERT_FALSE(token_.empty());
  }

  // Runs `trials` while HTTP/1.1 clients write key/value versions as fast as they are answered,
  // then stops them and lets the reset actions' remaining steps finish.
  void under_load(const std::function<void()>& trials) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriterThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; !stop && k < 100000; ++k) {
          HttpRequest r;
          r.method = "POST";
          r.url = server_->url("/v1/secret/data/load/w" + std::to_string(t));
          r.headers = {{"x-vault-token", token_}, {"content-type", "application/json"}};
          r.body = "{\"data\":{\"n\":" + std::to_string(k) + "}}";
          r.timeout_seconds = 10;
          (void)send(r);
        }
      });
    }
    std::this_thread::sleep_for(200ms);  // the writers are under way
    trials();
    stop = true;
    for (auto& w : writers) w.join();
    std::this_thread::sleep_for(500ms);
  }

  // 0.2 to 2 ms, a different one for each trial.
  static std::chrono::microseconds delay(int trial) { return std::chrono::microseconds(200 + (trial * 397) % 1800); }

  std::string count(const std::string& sql) { return sqlite_exec(database_path(*server_), sql); }
  std::string audit_rows(const std::string& operation) {
    return count("SELECT count(*) FROM audit_log WHERE operation = '" + operation + "';");
  }

  std::vector<std::string> ids_;
  std::string token_;
  std::string share_;
};

TEST_P(ResetAfterWrite, EveryUserFlagAResetActionChangedHasItsAuditRow) {
  ResettingClient client(server_->port());
  ASSERT_TRUE(client.connected());
  under_load([&] {
    for (int i = 0; i < kUsers; ++i) {
      ASSERT_TRUE(client.post_and_reset("/gui/users/" + ids_[i] + "/disable", master_, delay(i)));
      std::this_thread::sleep_for(10ms);
    }
  });
  const std::string disabled = count("SELECT count(*) FROM users WHERE active = 0;");
  EXPECT_EQ(audit_rows("USER_DISABLE"), disabled) << "users disabled without their audit row";
  EXPECT_EQ(count("SELECT count(*) FROM gui_sessions JOIN users ON users.id = gui_sessions.user_id "
                  "WHERE users.active = 0;"),
            "0\n")
      << "a disabled user kept a session";

  std::vector<std::string> off;
  for (const auto& id : ids_)
    if (db_value("SELECT active FROM users WHERE id = '" + id + "'") == "0") off.push_back(id);
  under_load([&] {
    for (std::size_t i = 0; i < off.size(); ++i) {
      ASSERT_TRUE(client.post_and_reset("/gui/users/" + off[i] + "/enable", master_, delay(static_cast<int>(i) + 7)));
      std::this_thread::sleep_for(10ms);
    }
  });
  int enabled = 0;
  for (const auto& id : off) enabled += db_value("SELECT active FROM users WHERE id = '" + id + "'") == "1";
  EXPECT_EQ(audit_rows("USER_ENABLE"), std::to_string(enabled) + "\n") << "users enabled without their audit row";
  std::cout << "[ reset ] " << disabled.substr(0, disabled.size() - 1) << " of " << kUsers << " disables and "
            << enabled << " of " << off.size() << " enables changed the flag\n";
}

TEST_P(ResetAfterWrite, ASealThatWroteItsAuditRowMarksTheFileSealed) {
  ResettingClient client(server_->port());
  ASSERT_TRUE(client.connected());
  int sealed = 0;
  for (int trial = 0; trial < kSealTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string before = audit_rows("SEAL");
    under_load([&] { ASSERT_TRUE(client.post_and_reset("/gui/seal", master_, delay(trial * 3))); });
    const bool wrote = audit_rows("SEAL") != before;
    const bool in_memory = contains(e2e::request(*server_, Protocol::Http1, "GET", "/v1/sys/seal-status").body,
                                    "\"sealed\":true");
    EXPECT_EQ(in_memory, wrote);
    EXPECT_EQ(count("SELECT sealed FROM system_init;"), wrote ? "1\n" : "0\n")
        << "the seal's audit row was written but the file was not marked sealed";
    if (in_memory) {
      ++sealed;
      ASSERT_TRUE(contains(unseal(*server_, Protocol::Http1, share_).body, "\"sealed\":false"));
    }
  }
  std::cout << "[ reset ] " << sealed << " of " << kSealTrials << " seals sealed\n";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResetAfterWrite, ::testing::Values(Protocol::Http2Prior), protocol_name);

}  // namespace
}  // namespace qm::e2e
