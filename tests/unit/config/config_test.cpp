/*
 * Checks how TOML text becomes a Config, including the full wording and caret position of
 * refusals, and how the configuration file and data directory are found through environment
 * variables. Parsing tests pass text straight to parse_config; loading tests point a variable at a
 * file in a temporary directory and read the log lines collected in a shared vector. The
 * environment and that vector belong to the whole process, so the loading tests must not run at
 * the same time as each other in one process. EnvGuard and TempDir undo their changes when a test
 * ends, including after a failed assertion.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/core/log.hpp"

namespace fs = std::filesystem;

namespace {

// Returns the message of a document that must be refused. If it parses after all, the failure is
// recorded and an empty string returned, so the error of a successful result is never read and the
// caller's own comparison can still run.
std::string error_of(std::string_view doc) {
  auto r = qm::parse_config(doc);
  EXPECT_FALSE(r.has_value()) << doc;
  return r ? std::string() : r.error().message;
}

}  // namespace

TEST(ConfigRead, RefusalsHaveTheExactText) {
  struct Case {
    const char* doc;
    // The whole message, including its final newline, since the comparison is exact.
    const char* text;
  };
  // Columns start at 1: in `port = "8200"` the value begins after seven characters, so the column
  // is 8, and six carets cover the text with its quotes. A value of the wrong type is "invalid
  // type", while an integer outside the field's range is "invalid value". The carets follow the
  // source spelling even where the message shows another form, as with 1e3 and `1000.0`. In the
  // last case [a] may follow [a.b], because that header had created `a` only implicitly; the
  // second [a.b] is the duplicate.
  const Case cases[] = {
      {"[server]\nport = \"8200\"\n",
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | port = \"8200\"\n"
       "  |        ^^^^^^\n"
       "invalid type: string \"8200\", expected u16\n"},
      {"[server]\nport = 70000\n",
       "TOML parse error at line 2, column 8\n  |\n2 | port = 70000\n  |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16\n"},
      {"[security]\nsession_ttl_hours = -1 # x\n",
       "TOML parse error at line 2, column 21\n  |\n2 | session_ttl_hours = -1 # x\n  |                     "
       "^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"init = { default_key_threshold = 300 }",
       "TOML parse error at line 1, column 34\n  |\n1 | init = { default_key_threshold = 300 }\n"
       "  |                                  ^^^\ninvalid value: integer `300`, expected u8\n"},
      {"[security]\nmax_login_attempts = 4294967296\n",
       "TOML parse error at line 2, column 22\n  |\n2 | max_login_attempts = 4294967296\n"
       "  |                      ^^^^^^^^^^\ninvalid value: integer `4294967296`, expected u32\n"},
      {"server.tls = \"yes\"",
       "TOML parse error at line 1, column 14\n  |\n1 | server.tls = \"yes\"\n  |              ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"[security]\ntrusted_proxies = \"10.0.0.1\"",
       "TOML parse error at line 2, column 19\n  |\n2 | trusted_proxies = \"10.0.0.1\"\n"
       "  |                   ^^^^^^^^^^\ninvalid type: string \"10.0.0.1\", expected a sequence\n"},
      {"[security]\ntrusted_proxies = [\"a\", 5]",
       "TOML parse error at line 2, column 25\n  |\n2 | trusted_proxies = [\"a\", 5]\n"
       "  |                         ^\ninvalid type: integer `5`, expected a string\n"},
      {"server = 5",
       "TOML parse error at line 1, column 10\n  |\n1 | server = 5\n  |          ^\n"
       "invalid type: integer `5`, expected struct ServerConfig\n"},
      {"storage = \"x\"",
       "TOML parse error at line 1, column 11\n  |\n1 | storage = \"x\"\n  |           ^^^\n"
       "invalid type: string \"x\", expected struct StorageConfig\n"},
      {"[server]\nport = 80.5",
       "TOML parse error at line 2, column 8\n  |\n2 | port = 80.5\n  |        ^^^^\n"
       "invalid type: floating point `80.5`, expected u16\n"},
      {"[server]\nport = 1e3",
       "TOML parse error at line 2, column 8\n  |\n2 | port = 1e3\n  |        ^^^\n"
       "invalid type: floating point `1000.0`, expected u16\n"},
      {"[server]\nport = true",
       "TOML parse error at line 2, column 8\n  |\n2 | port = true\n  |        ^^^^\n"
       "invalid type: boolean `true`, expected u16\n"},
      {"[server]\naddress = [1]",
       "TOML parse error at line 2, column 11\n  |\n2 | address = [1]\n  |           ^^^\n"
       "invalid type: sequence, expected a string\n"},
      {"[server]\naddress = {a = 1}",
       "TOML parse error at line 2, column 11\n  |\n2 | address = {a = 1}\n  |           ^^^^^^^\n"
       "invalid type: map, expected a string\n"},
      {"[server]\naddress = 1979-05-27",
       "TOML parse error at line 2, column 11\n  |\n2 | address = 1979-05-27\n  |           ^^^^^^^^^^\n"
       "invalid type: map, expected a string\n"},
      // Columns count characters, not bytes; the string is shown escaped.
      {"[server]\n\"é\" = 1\nport = 'é\"\\'",
       "TOML parse error at line 3, column 8\n  |\n3 | port = 'é\"\\'\n  |        ^^^^^\n"
       "invalid type: string \"é\\\"\\\\\", expected u16\n"},
      // The first failure in document order is the one reported.
      {"[init]\ndefault_key_threshold = 999\ndefault_key_shares = 999\n",
       "TOML parse error at line 2, column 25\n  |\n2 | default_key_threshold = 999\n  |                     "
       "    ^^^\n"
       "invalid value: integer `999`, expected u8\n"},
      // A section given as an array is read positionally.
      {"server = [\"::1\", \"x\"]",
       "TOML parse error at line 1, column 18\n  |\n1 | server = [\"::1\", \"x\"]\n  |                  ^^^\n"
       "invalid type: string \"x\", expected u16\n"},
      // Duplicates.
      {"[server]\nport = 1\nport = 2\n",
       "TOML parse error at line 3, column 1\n  |\n3 | port = 2\n  | ^^^^\n"
       "duplicate key `port` in table `server`\n"},
      {"[server]\n[storage]\n[server]\n",
       "TOML parse error at line 3, column 2\n  |\n3 | [server]\n  |  ^^^^^^\n"
       "duplicate key `server` in document root\n"},
      {"a = 1\n  a = 2",
       "TOML parse error at line 2, column 3\n  |\n2 |   a = 2\n  |   ^\nduplicate key `a` in document "
       "root\n"},
      {"[x.\"y z\"]\nb.c = 1\nb.c = 2",
       "TOML parse error at line 3, column 1\n  |\n3 | b.c = 2\n  | ^^^\n"
       "duplicate key `c` in table `x.\"y z\".b`\n"},
      {"t = { a = 1, \"é\" = 2, \"é\" = 3 }",
       "TOML parse error at line 1, column 23\n  |\n1 | t = { a = 1, \"é\" = 2, \"é\" = 3 }\n  |             "
       "          ^^^\n"
       "duplicate key `é` in table `t`\n"},
      {"[a.b]\n[a]\n[a.b]",
       "TOML parse error at line 3, column 2\n  |\n3 | [a.b]\n  |  ^^^\nduplicate key `b` in table `a`\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.text) << c.doc;
}

TEST(ConfigRead, SyntaxErrorsUseTheLayout) {
  // Only the layout is pinned here: the header, the quoted source line and the final newline. The
  // exact column and the reason are left open.
  const std::string text = error_of("[server]\nport = = 1\n");
  EXPECT_TRUE(text.starts_with("TOML parse error at line 2, column ")) << text;
  EXPECT_NE(text.find("\n2 | port = = 1\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
}

TEST(ConfigRead, EncodingRefusalsAndTheByteOrderMark) {
  // The byte 0xff cannot occur in UTF-8. Unlike the other refusals, this message has no position,
  // source line or final newline.
  EXPECT_EQ(error_of("a = \"\xff\""), "stream did not contain valid UTF-8");
  // The explicit length of 8 is needed because the text, UTF-16 with its byte order mark, contains
  // NUL bytes; without it the string would end after the '['.
  EXPECT_EQ(error_of(std::string("\xff\xfe[\0s\0]\0", 8)), "stream did not contain valid UTF-8");
  // A UTF-8 byte order mark is skipped, so the section header after it is still recognised.
  auto r = qm::parse_config("\xEF\xBB\xBF[server]\nport = 9000\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->server.port, 9000);
}

TEST(ConfigRead, DefaultsPartialSectionsAndIgnoredKeys) {
  for (const char* empty : {"", "# only a comment\n", "\xEF\xBB\xBF", "\n\r\n"}) {
    auto e = qm::parse_config(empty);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(*e, qm::config_default());
  }
  // Comparing whole Config values shows that setting one key leaves every compared field outside
  // it at its default.
  qm::Config only_port = qm::config_default();
  only_port.server.port = 9000;
  EXPECT_EQ(qm::parse_config("[server]\nport = 9000\n").value(), only_port);
  auto d = qm::parse_config("# only a comment\n");
  ASSERT_TRUE(d);
  const qm::Config def = qm::config_default();
  // The literals pin the defaults themselves. The comparisons with config_default() above would
  // still hold if a default changed.
  EXPECT_EQ(d->server.address, "0.0.0.0");
  EXPECT_EQ(d->server.port, 8200);
  EXPECT_FALSE(d->server.tls);
  EXPECT_EQ(d->storage.type, "sqlite");
  EXPECT_EQ(d->storage.path, "quillmere.db");
  EXPECT_EQ(d->security.session_ttl_hours, 8u);
  EXPECT_EQ(d->security.max_login_attempts, 5u);
  EXPECT_EQ(d->security.lockout_minutes, 15u);
  EXPECT_EQ(d->security.trusted_proxies, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(d->audit.enabled);
  EXPECT_FALSE(d->audit.log_raw_values);
  EXPECT_EQ(d->init.default_key_shares, 5);
  EXPECT_EQ(d->init.default_key_threshold, 3);
  EXPECT_EQ(def.server.port, 8200);

  // Unknown keys and sections are skipped without a type check, so the string given as `port`
  // under [other] causes no error. The numbers sit on their upper limits: 65535 for u16, 255 for
  // u8, and 9223372036854775807, the largest signed 64-bit integer, for the session lifetime. An
  // empty proxy list replaces the default entry instead of adding to it.
  auto r = qm::parse_config(
      "unknown = [1, {x = 2}]\n[server]\nport = 65535\nextra = { deep = true }\n"
      "[other]\nport = \"x\"\n[security]\ntrusted_proxies = []\nsession_ttl_hours = 9223372036854775807\n"
      "[init]\ndefault_key_threshold = 255\n[audit]\nenabled = false\ncorvell_url = \"u\"\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->server.port, 65535);
  EXPECT_EQ(r->server.address, "0.0.0.0");
  EXPECT_TRUE(r->security.trusted_proxies.empty());
  EXPECT_EQ(r->security.session_ttl_hours, 9223372036854775807u);
  EXPECT_EQ(r->init.default_key_threshold, 255);
  EXPECT_EQ(r->init.default_key_shares, 5);
  EXPECT_FALSE(r->audit.enabled);
  EXPECT_EQ(r->audit.corvell_url, "u");

  // Positional sections: missing trailing elements keep defaults, extra ones are ignored;
  // a date-time section is an empty table.
  auto p = qm::parse_config(
      "storage = [\"sqlite\", \"p.db\", 1, 2]\nserver = [\"127.0.0.1\"]\ninit = 1979-05-27\n");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->storage.path, "p.db");
  EXPECT_EQ(p->server.address, "127.0.0.1");
  EXPECT_EQ(p->server.port, 8200);
  EXPECT_EQ(p->init.default_key_shares, 5);
}

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Sets the variable, or removes it when `value` is null. The original is saved only on the first
  // call for a name; a second call, as for HOME in the data directory test, would otherwise save
  // the test's own value and restore that.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The old value is copied into a string because the pointer from getenv may stop being valid
      // once setenv or unsetenv runs. nullopt records that the variable did not exist.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left set to an empty value,
  // which a program can tell apart.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A directory that lives as long as the object. The process id and the object's address form its
// name, so test processes running side by side, and two live objects in one process, get different
// directories.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qm-config-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    // With an error code, a failed removal is reported through `ec` and ignored; an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Lives at namespace scope, so the log callback, which stays installed after a test returns, never
// refers to a destroyed local.
std::vector<std::string> captured;

// Empties the list before installing the callback, so later size checks count only lines logged
// since this call. Each line is copied into a string, as the view it arrives in need not outlive
// the callback.
void capture_log() {
  captured.clear();
  qm::log::init(qm::log::Settings{"info", false, [](std::string_view l) { captured.emplace_back(l); }});
}

}  // namespace

TEST(ConfigLoad, MissingFileWarnsWithTheQuotedPathAndGivesDefaults) {
  EnvGuard env;
  TempDir dir;
  // The "none" directory is never created, so that path cannot exist. The double quote in the file
  // name makes the escaping in the log line visible.
  const std::string cases[] = {(dir.path / "none" / "c\"fg.toml").string(), ""};
  for (const auto& path : cases) {
    env.set("QUILLMERE_CONFIG", path.c_str());
    capture_log();
    auto r = qm::load_config();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->server.port, 8200);
    ASSERT_EQ(captured.size(), 1u);
    std::string quoted = path;
    // Inserting a backslash at i moves the quote to i + 1, so the search resumes at i + 2. In
    // `c"fg` the quote moves from index 1 to 2 and the search goes on at 3; resuming at i + 1
    // would find the same quote forever.
    for (std::size_t i = quoted.find('"'); i != std::string::npos; i = quoted.find('"', i + 2))
      quoted.insert(i, "\\");
    // Only the end of the line is compared, which leaves whatever precedes the level, such as a
    // time, unchecked.
    EXPECT_TRUE(captured[0].ends_with(
        " WARN quillmere::config: config file not found; using defaults path=\"" + quoted + "\"\n"))
        << captured[0];
  }
}

TEST(ConfigLoad, ReadsTheNamedFileOrRefusesAnUnreadableOne) {
  EnvGuard env;
  TempDir dir;
  const fs::path file = dir.path / "quillmere.toml";
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // load_config() reads it.
  std::ofstream(file) << "[server]\nport = 9000\n";
  env.set("QUILLMERE_CONFIG", file.c_str());
  capture_log();
  auto r = qm::load_config();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->server.port, 9000);
  // A file that was found and read produces no log line at this level, in contrast to the
  // missing-file warning.
  EXPECT_TRUE(captured.empty());

  env.set("QUILLMERE_CONFIG", dir.path.c_str());  // a directory
  auto d = qm::load_config();
  ASSERT_FALSE(d);
  // A path that exists but cannot be read is an error and does not fall back to the defaults. The
  // text is the Linux message for EISDIR, number 21.
  EXPECT_EQ(d.error().message, "Is a directory (os error 21)");

  // Opening the file again truncates it, so nothing of the valid first version remains. The
  // variable must be set again because it now names the directory.
  std::ofstream(file) << "[server]\nport = \"8200\"\n";
  env.set("QUILLMERE_CONFIG", file.c_str());
  auto e = qm::load_config();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message.ends_with("invalid type: string \"8200\", expected u16\n"));
}

TEST(ConfigLoad, DataDirectoryAndResolvedPaths) {
  EnvGuard env;
  // This variable has priority and is used as given, even when relative. Relative names are joined
  // to it, while an absolute path is returned unchanged.
  env.set("QUILLMERE_HOME", "rel/home");
  EXPECT_EQ(qm::data_dir(), fs::path("rel/home"));
  EXPECT_EQ(qm::resolve_data_path("q.db"), fs::path("rel/home/q.db"));
  EXPECT_EQ(qm::resolve_data_path("/abs/q.db"), fs::path("/abs/q.db"));
  // Without the first variable the directory is .quillmere under HOME.
  env.set("QUILLMERE_HOME", nullptr);
  env.set("HOME", "/home/d");
  EXPECT_EQ(qm::data_dir(), fs::path("/home/d/.quillmere"));
  EXPECT_EQ(qm::resolve_data_path("sub/q.db"), fs::path("/home/d/.quillmere/sub/q.db"));
  // With neither variable set, the current directory is used. Path comparison does not normalise,
  // so the result must really begin with "./" to equal the expected value.
  env.set("HOME", nullptr);
  EXPECT_EQ(qm::data_dir(), fs::path("."));
  EXPECT_EQ(qm::resolve_data_path("quillmere.db"), fs::path("./quillmere.db"));
}
