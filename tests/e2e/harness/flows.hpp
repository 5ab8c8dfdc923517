#pragma once
// Set-up flows shared by the end-to-end tests: initialising and unsealing over the API, the master
// account and sign-in through the GUI, users, vaults and memberships, and reading the database file
// with the sqlite3 shell. Every flow talks to one running ServerProcess over the given protocol.
// Flows that expect a particular answer record a non-fatal gtest failure when it does not come and
// return an empty value (or false), so callers can ASSERT on the result to stop a set-up early.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/harness.hpp"

namespace qm::e2e {

// The page text the GUI shows for vault and secret pages while the instance is sealed.
inline constexpr std::string_view kSealedText =
    "Unseal Quillmere via /v1/sys/unseal before accessing vaults and secrets.";

// The test-name suffix of a parameterised protocol: "h1", "h2", "h1_tls" or "h2_tls", so that a
// failing test's name says which protocol failed.
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info);

// Creates `server` with `options` and starts it; a failed start is a fatal failure (callers return
// when HasFatalFailure()), with the process's output in the message.
void start_server(std::unique_ptr<ServerProcess>& server, ServerOptions options = {});
// The same with QUILLMERE_HOME at `home` (a directory the caller keeps, e.g. across restarts).
void start_server(std::unique_ptr<ServerProcess>& server, const std::filesystem::path& home);

// A parameterised fixture whose tests each start a server of their own (start_server), with
// shorthands for requests to it over the test's protocol and for reading its database file.
class ServerTest : public ::testing::TestWithParam<Protocol> {
 protected:
  // Creates and starts server_; a failed start is a fatal failure (wrap in ASSERT_NO_FATAL_FAILURE
  // or return from SetUp when HasFatalFailure()).
  void start_server(ServerOptions options = {});
  // The e2e::request of the same name against server_ over GetParam().
  HttpResponse request(const std::string& method, std::string_view path,
                       std::optional<std::string> body = std::nullopt,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& session = "");
  HttpResponse get_page(std::string_view path, const std::string& session = "");
  // A form POST, optionally as `session`.
  HttpResponse post(std::string_view path, const std::string& body, const std::string& session = "");
  // A JSON POST to the API without credentials.
  HttpResponse api(std::string_view path, const std::string& json);
  // sqlite_query on the server's database file.
  std::string db_value(const std::string& sql);

  // Starts server_, initialises and unseals it, creates the master account "admin" with the password
  // "master-password" (its session in master_) and, as the master, each of `users` with `password`.
  // Failures are fatal.
  void start_with_master(std::initializer_list<std::string_view> users, std::string_view password);

  std::unique_ptr<ServerProcess> server_;
  std::string master_;
};

// A parameterised suite whose tests share one server started for the whole suite (read-only tests
// that need no state of their own). `Suite` is the deriving class, so each suite has its own server.
// A failed start is recorded as a failure of the suite; requests then fail to connect.
template <class Suite>
class SharedServerTest : public ::testing::TestWithParam<Protocol> {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->start()) << server_->stdout_text() << server_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // One request to the shared server over the test's protocol, without body or headers.
  static HttpResponse call(const std::string& method, std::string_view path) {
    HttpRequest r;
    r.method = method;
    r.url = server_->url(path);
    r.protocol = GetParam();
    return send(r);
  }
  static inline ServerProcess* server_ = nullptr;
};

// Percent-encodes everything except ALPHA / DIGIT / "-._~" (form and query values).
std::string form_encode(std::string_view text);
// "k1=v1&k2=v2" with every value form-encoded (the names are written as given).
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
bool contains(const std::string& text, std::string_view part);
// The text between `before` and the next `after`, or "" when either is missing.
std::string between(const std::string& text, std::string_view before, std::string_view after);

// The output of `sqlite3 -readonly <db> "<sql>"` without trailing line breaks; "" when the shell
// cannot run. `sql` is fixed text written by a test (it must not contain a double quote).
std::string sqlite_query(const std::filesystem::path& db, const std::string& sql);
// The raw output of the same shell call: one line per row, '|' between columns, each line ending
// in a line break ("" when the shell cannot run or there are no rows).
std::string sqlite_rows(const std::filesystem::path& db, const std::string& sql);
// Runs `sql` (statements may change the file) through `sqlite3 -batch` on `db`, waiting up to 5 s for
// the server's locks; its standard output and error together. The script goes through a file next
// to `db`, so the SQL may hold any quoting.
std::string sqlite_exec(const std::filesystem::path& db, const std::string& sql);
// The server's database file (<home>/quillmere.db).
std::filesystem::path database_path(const ServerProcess& server);

// One request to `server` with an optional qm_session cookie (`session` empty: none).
HttpResponse request(const ServerProcess& server, Protocol protocol, const std::string& method,
                     std::string_view path, std::optional<std::string> body = std::nullopt,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& session = "");
// A GUI form POST (application/x-www-form-urlencoded), optionally as `session`.
HttpResponse gui_post(const ServerProcess& server, Protocol protocol, std::string_view path,
                      const std::string& body, const std::string& session = "");
// A JSON POST to the API without credentials.
HttpResponse api_post(const ServerProcess& server, Protocol protocol, std::string_view path,
                      const std::string& json);

// The qm_session cookie value a 303 answer sets, or "" (other status, no cookie).
std::string session_of(const HttpResponse& response);
// The texts of the "keys" array of a /v1/sys/init answer (empty when there is none).
std::vector<std::string> share_texts(const std::string& body);
// The share texts of the GUI's one-time share page, in page order.
std::vector<std::string> page_share_texts(const std::string& html);

// Initialises with one share and threshold one, then unseals with that share. Returns the share,
// or "" (with a recorded failure) when either call does not answer 200 or the instance stays sealed.
std::string init_and_unseal(const ServerProcess& server, Protocol protocol);
// Unseals with `share`; the answer.
HttpResponse unseal(const ServerProcess& server, Protocol protocol, const std::string& share);
// Creates the master account through /gui/setup; its session, or "" (failure recorded) unless 303.
std::string setup_master(const ServerProcess& server, Protocol protocol, std::string_view name,
                         std::string_view password);
// Signs in through /gui/login; the session, or "" when the answer is not a 303 with a cookie.
std::string sign_in(const ServerProcess& server, Protocol protocol, std::string_view name,
                    std::string_view password);
// Adds a user through /gui/users as `master`; true on 303 (otherwise a failure is recorded).
bool create_user(const ServerProcess& server, Protocol protocol, const std::string& master,
                 std::string_view name, std::string_view password);
// Creates a vault through /gui/vaults as `master`; its id from the redirect, or "" (failure recorded).
std::string create_vault(const ServerProcess& server, Protocol protocol, const std::string& master,
                         std::string_view name, std::string_view description = "");
// Grants `user` the `role` in `vault` as `session`; true on 303 (otherwise a failure is recorded).
bool assign_member(const ServerProcess& server, Protocol protocol, const std::string& session,
                   const std::string& vault, std::string_view user, std::string_view role);

// Mints an API token through /gui/vaults/<vault>/tokens as `session` with the form `fields`; the
// token text from the created page, or "" when the answer is not the 200 "Token created" page.
std::string mint_token(const ServerProcess& server, Protocol protocol, const std::string& session,
                       const std::string& vault, const std::string& fields);

}  // namespace qm::e2e
