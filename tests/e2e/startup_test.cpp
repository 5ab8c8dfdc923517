// Start-up of the real binary: configuration, logging, database step and listen-address failures.
#include <gtest/gtest.h>

#include <regex>

#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

using namespace std::chrono_literals;

// Matches a plain substring, not a pattern, and returns copies in their original order. No match
// gives an empty list.
std::vector<std::string> grep(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

TEST(Startup, WithoutFileOrEnvironmentLogsDefaultsInOrderAndListens) {
  ServerOptions o;
  // With no file and no settings in the environment the server must fall back to port 8200 by
  // itself, so this test needs that port to be free on the machine.
  o.write_config = false;
  o.port = 8200;
  ServerProcess server(o);
  ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
  auto lines = server.stdout_lines();
  ASSERT_GE(lines.size(), 4u) << server.stdout_text();
  // The prefix is 28 characters long: 10 for the date, 1 for "T", 8 for the time, 7 for the point
  // and microseconds, 1 for "Z" and 1 blank. The substr(28) calls below cut it off, and the
  // further blank before the level remains part of the text they compare.
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, time)) << l;
  EXPECT_EQ(lines[0].substr(28), " WARN quillmere::config: config file not found; using defaults path=\"config.toml\"");
  EXPECT_EQ(lines[1].substr(28), " INFO quillmere: starting Quillmere version=\"0.1.8\"");
  EXPECT_EQ(lines[2].substr(28), " INFO quillmere: using database path=" + (server.home() / "quillmere.db").string());
  // Found by its text rather than by index, so other lines may stand between it and the database
  // line, but it must appear exactly once.
  auto listening = grep(lines, "listening on");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].substr(28),
            " INFO quillmere: Quillmere listening on HTTP (sealed until /v1/sys/unseal) addr=0.0.0.0:8200");
  EXPECT_TRUE(std::filesystem::exists(server.home() / "quillmere.db"));
}

TEST(Startup, CreatesMissingDatabaseDirectoriesAndColoursByDefault) {
  ServerOptions o;
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\n[storage]\npath = \"deep/er/q.db\"\n";
  // NO_COLOR may be set in the environment the tests run in, and inheriting it would switch off
  // the colours this test looks for.
  o.unset_env = {"NO_COLOR"};
  ServerProcess server(o);
  ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(server.home() / "deep/er/q.db"));
  EXPECT_NE(server.stdout_text().find("\x1b["), std::string::npos) << "colours stay on when stdout is not a tty";
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. `stderr_text` is compared as a whole, final line breaks included.
struct Failing {
  const char* name;
  std::string config;
  std::string stderr_text;
  bool started;  // whether "starting Quillmere" is logged before the failure
};

class StartupFailure : public ::testing::TestWithParam<Failing> {};

TEST_P(StartupFailure, EndsWithStatusOneAndTheExactText) {
  const auto& c = GetParam();
  ServerOptions o;
  o.config = c.config;
  ServerProcess server(o);
  EXPECT_EQ(server.run_to_exit(30s), 1);
  EXPECT_EQ(server.stderr_text(), c.stderr_text);
  // Both sides are booleans, so the line must be there when `started` is true and must be missing
  // when it is false. This separates failures in reading the file from those in a later step.
  EXPECT_EQ(server.stdout_text().find("starting Quillmere") != std::string::npos, c.started) << server.stdout_text();
  EXPECT_EQ(server.stdout_text().find("listening"), std::string::npos);
}

// The first three cases fail while the configuration is read, hence `started` is false. In the
// TOML messages "port = " fills 7 columns, so the value begins at column 8, and the carets span
// it: 6 for "8200" with its quotes, 5 for 70000, which is above the u16 limit of 65535. The byte
// 0xff cannot occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        Failing{"port_as_string", "[server]\nport = \"8200\"\n",
                "Error: TOML parse error at line 2, column 8\n  |\n2 | port = \"8200\"\n  |        ^^^^^^\n"
                "invalid type: string \"8200\", expected u16\n\n",
                false},
        Failing{"port_out_of_range", "[server]\nport = 70000\n",
                "Error: TOML parse error at line 2, column 8\n  |\n2 | port = 70000\n  |        ^^^^^\n"
                "invalid value: integer `70000`, expected u16\n\n",
                false},
        Failing{"invalid_utf8", "[server]\naddress = \"\xff\"\n", "Error: stream did not contain valid UTF-8\n", false},
        Failing{"storage_type", "[storage]\ntype = \"SQLite\"\n",
                "Error: storage type 'SQLite' is not supported yet (only sqlite)\n", true},
        Failing{"host_name_address", "[server]\naddress = \"localhost\"\nport = {port}\n",
                "Error: invalid socket address syntax\n", true},
        Failing{"ipv6_without_brackets", "[server]\naddress = \"::1\"\nport = {port}\n",
                "Error: invalid socket address syntax\n", true},
        // The database's directories: something on the way that is not a directory, and more
        // missing levels than are created.
        Failing{"database_directory_under_a_device", "[storage]\npath = \"/dev/null/db/q.db\"\n",
                "Error: Not a directory\n", true},
        Failing{"database_directories_too_deep", "[storage]\npath = \"" + repeated("d/", 1001) + "q.db\"\n",
                "Error: File name too long\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, AddressIsCheckedOnlyAfterTheDatabaseIsReady) {
  ServerOptions o;
  o.config = "[server]\naddress = \"localhost\"\n";
  ServerProcess server(o);
  EXPECT_EQ(server.run_to_exit(30s), 1);
  // The host name is refused, yet the database line and the file are there, which fixes the order:
  // the database is opened first and the address is parsed after it.
  EXPECT_NE(server.stdout_text().find("using database"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(server.home() / "quillmere.db"));
}

// The port is held by a running server, whose listener is a socket per worker: a second server on
// the same port still fails as on a port held by one socket, and the first serves on.
TEST(Startup, BindFailureComesAfterTheListeningLine) {
  ServerOptions first_options;
  ServerProcess first(first_options);
  ASSERT_TRUE(first.start()) << first.stderr_text();
  // The listening line is logged before the bind, as the second server shows below, so it says
  // nothing about the port. An answered request does.
  ASSERT_TRUE(get(first.url("/v1/sys/health")).ok()) << "the first server's listener is bound";
  ServerOptions o;
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(first.port()) + "\n";
  ServerProcess second(o);
  EXPECT_EQ(second.run_to_exit(30s), 1);
  // This line appears although the bind then fails, so it must not be taken as a sign that the
  // server can be reached.
  EXPECT_NE(second.stdout_text().find("listening on HTTP"), std::string::npos);
  EXPECT_EQ(second.stderr_text(), "Error: Address already in use\n");
  // Repeated because the first server has a socket per worker, and a single answer would speak for
  // just one of them.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(get(first.url("/v1/sys/health")).ok()) << i;
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace qm::e2e
