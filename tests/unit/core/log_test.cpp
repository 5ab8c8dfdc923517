/*
 * Drives the logger through a sink that keeps what it is given, then compares the kept text with
 * the expected lines. The time differs between runs, so it is checked by shape and cut off first.
 * lg::init replaces settings that the logging functions share, so tests that log build a Capture
 * first, and its end sets the logger to "off". The filter test asks lg::enabled instead of
 * logging.
 */
#include "platform/core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace lg = qm::log;

namespace {

// Installs the logger with a capturing sink; lines are kept with their line feed.
struct Capture {
  std::vector<std::string> lines;
  Capture(std::string directives, bool colour) {
    lg::Settings s;
    s.directives = std::move(directives);
    s.colour = colour;
    // Holds `this`, so a Capture must stay where it was built. The vector has no lock: the
    // threaded test relies on the logger making one sink call at a time.
    s.sink = [this](std::string_view l) { lines.emplace_back(l); };
    lg::init(s);
  }
  // Replaces the sink before `lines` is destroyed, so a later log call cannot reach a dead vector.
  ~Capture() {
    lg::init(lg::Settings{"off", false, [](std::string_view) {}});
  }
};

// Whether `s` starts with a time in the log form ("2026-12-16T06:42:00.123456Z", 27 characters).
bool starts_with_time(std::string_view s) {
  // 'd' stands for a digit and any other character for itself; ranges are not checked, so month 99
  // would pass.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Splits off the time and its space, which must be there; returns the rest of the line.
std::string after_time(const std::string& line) {
  // ASSERT_TRUE needs a void function, so a bad line only records a failure and runs on; the size
  // test below keeps substr within the line.
  EXPECT_TRUE(starts_with_time(line) && line.size() > 27 && line[27] == ' ') << line;
  return line.size() > 28 ? line.substr(28) : line;
}

}  // namespace

TEST(Log, PlainLineLayoutWithQuotedAndDisplayFields) {
  Capture cap("trace", false);
  lg::info("quillmere", "starting Quillmere", {lg::text("version", "0.1.8")});
  lg::warn("quillmere::config", "config file not found; using defaults",
           {lg::text("path", "a\"b\\c\nd\te\x01\x7f\xff")});
  lg::error("quillmere", "x", {lg::display("addr", "0.0.0.0:8200"), lg::display("path", "/tmp/a b")});
  lg::debug("quillmere::db", "d");
  lg::trace("t", "m", {lg::text("empty", "")});
  ASSERT_EQ(cap.lines.size(), 5u);
  EXPECT_EQ(after_time(cap.lines[0]), " INFO quillmere: starting Quillmere version=\"0.1.8\"\n");
  EXPECT_EQ(after_time(cap.lines[1]),
            " WARN quillmere::config: config file not found; using defaults "
            "path=\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xEF\xBF\xBD\"\n");
  EXPECT_EQ(after_time(cap.lines[2]), "ERROR quillmere: x addr=0.0.0.0:8200 path=/tmp/a b\n");
  EXPECT_EQ(after_time(cap.lines[3]), "DEBUG quillmere::db: d\n");
  EXPECT_EQ(after_time(cap.lines[4]), "TRACE t: m empty=\"\"\n");
}

TEST(Log, ColouredLine) {
  Capture cap("info", true);
  lg::info("quillmere", "using database", {lg::display("path", "q.db"), lg::text("v", "1")});
  lg::error("quillmere", "e");
  ASSERT_EQ(cap.lines.size(), 2u);
  // The dimmed time, then the rest.
  const auto rest = [](const std::string& l) {
    // The dim code takes 4 bytes and the time 27, so the reset and its space start at 31 and the
    // rest at 36.
    EXPECT_TRUE(l.starts_with("\x1b[2m") && starts_with_time(std::string_view(l).substr(4)) &&
                l.substr(31, 5) == "\x1b[0m ")
        << l;
    return l.size() > 36 ? l.substr(36) : l;
  };
  // The level is green (32) for info and red (31) for error; target and equals sign are dim, field
  // names italic, message and values plain.
  EXPECT_EQ(rest(cap.lines[0]),
            "\x1b[32m INFO\x1b[0m \x1b[2mquillmere:\x1b[0m using database "
            "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0mq.db \x1b[3mv\x1b[0m\x1b[2m=\x1b[0m\"1\"\n");
  EXPECT_TRUE(rest(cap.lines[1]).starts_with("\x1b[31mERROR\x1b[0m ")) << cap.lines[1];
}

TEST(Log, FilterDirectives) {
  using L = lg::Level;
  struct Case {
    const char* directives;
    L level;
    const char* target;
    bool passes;
  };
  // A bare level is the default for targets no named directive covers. A named one covers its
  // target and what follows it after "::", so quillmere::audit takes in quillmere::audit::prune
  // but not quillmere::auditx.
  const Case cases[] = {
      {"info", L::Info, "quillmere", true},
      {"info", L::Debug, "quillmere", false},
      {"DEBUG", L::Debug, "anything", true},
      {"warn", L::Info, "quillmere", false},
      {"info,quillmere::audit=debug", L::Debug, "quillmere::audit", true},
      {"info,quillmere::audit=debug", L::Debug, "quillmere::audit::prune", true},
      {"info,quillmere::audit=debug", L::Debug, "quillmere::auditx", false},
      {"info,quillmere::audit=debug", L::Debug, "quillmere", false},
      {"info,quillmere::audit=debug", L::Info, "quillmere::auditx", true},
      // The most specific directive wins, in either order.
      {"quillmere=trace,quillmere::db=warn", L::Info, "quillmere::db", false},
      {"quillmere::db=warn,quillmere=trace", L::Trace, "quillmere::http", true},
      {"quillmere::db=warn,trace", L::Trace, "quillmere::db", false},
      // No directive matches: dropped.
      {"quillmere=debug", L::Error, "other", false},
      {"off", L::Error, "quillmere", false},
      {"quillmere=off,info", L::Error, "quillmere", false},
      {" info , quillmere=debug ,", L::Debug, "quillmere", true},
      // Any invalid item makes the whole filter "info".
      {"debug,verbose", L::Debug, "quillmere", false},
      {"debug,verbose", L::Info, "quillmere", true},
      {"debug,quillmere=loud", L::Debug, "x", false},
      {"debug,=info", L::Debug, "x", false},
      {"debug,quillmere", L::Debug, "quillmere", false},
      {"", L::Info, "x", true},
      {"", L::Debug, "x", false},
  };
  for (const auto& c : cases) {
    lg::init(lg::Settings{c.directives, false, [](std::string_view) {}});
    EXPECT_EQ(lg::enabled(c.level, c.target), c.passes)
        << '"' << c.directives << "\" level " << static_cast<int>(c.level) << " target " << c.target;
  }
  lg::init(lg::Settings{"off", false, [](std::string_view) {}});
}

TEST(Log, SettingsFromEnvironment) {
  struct Case {
    const char* log;       // nullptr: unset
    const char* no_color;  // nullptr: unset
    std::string directives;
    bool colour;
  };
  // NO_COLOR turns colour off for any non-empty valid text; empty counts as unset. One bad item in
  // the log filter, as in "debug,nope", drops the whole filter to "info".
  const Case cases[] = {
      {nullptr, nullptr, "info", true},
      {"debug,quillmere::tls=trace", "", "debug,quillmere::tls=trace", true},
      {"debug,nope", "1", "info", false},
      {"\xff", "\xff", "info", true},  // not valid UTF-8: ignored, colours stay on
      {"", "x", "info", false},
  };
  for (const auto& c : cases) {
    if (c.log)
      setenv("QUILLMERE_LOG", c.log, 1);
    else
      unsetenv("QUILLMERE_LOG");
    if (c.no_color)
      setenv("NO_COLOR", c.no_color, 1);
    else
      unsetenv("NO_COLOR");
    const auto s = lg::settings_from_environment();
    EXPECT_EQ(s.directives, c.directives);
    EXPECT_EQ(s.colour, c.colour);
  }
  unsetenv("QUILLMERE_LOG");
  unsetenv("NO_COLOR");
}

// Lines of several threads arrive whole, one per sink call.
TEST(Log, ThreadsNeverInterleave) {
  Capture cap("info", false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        lg::info("quillmere", "tick", {lg::display("n", std::to_string(t * 1000 + i))});
    });
  // The joins must come before `lines` is read: only then are all 4 x 200 = 800 calls over.
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), 800u);
  for (const auto& l : cap.lines) {
    const std::string r = after_time(l);
    // Two lines run together would put the first line feed before the end of the string.
    ASSERT_TRUE(r.starts_with(" INFO quillmere: tick n=") && r.ends_with("\n") &&
                r.find('\n') == r.size() - 1)
        << l;
  }
}
