/*
 * Filters, formats and writes log lines under settings that can be replaced while threads are
 * logging. init() parses the directives into a new Logger, publishes it through g_logger and then
 * advances g_generation. enabled() answers from a per-thread cached pointer that is refreshed when
 * the generation changes, while emit() takes its own reference from g_logger, filters again,
 * formats the line and writes it under g_write_mutex. Until the first init() there is no logger
 * and both let nothing through.
 */
#include "platform/core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/utc_time.hpp"
#include "platform/core/utf8.hpp"

namespace qm::log {
namespace {

// 0 disables everything ("off"); otherwise an event passes when its level <= the directive's.
struct Directive {
  std::string target;  // empty: a bare level, matching every target
  int level;
};

struct Logger {
  std::vector<Directive> directives;
  bool colour = true;
  std::function<void(std::string_view)> sink;
};

// Replaced as a whole and held as const, so readers need no lock on the directives; a replaced
// Logger lives until its last holder lets go.
std::atomic<std::shared_ptr<const Logger>> g_logger;
// Counts the init() calls: a thread's cached logger (current_logger) is current while it matches.
std::atomic<std::uint64_t> g_generation{0};

// The logger in force, loaded from g_logger only after an init(): enabled() runs for every statement
// the database makes, and the atomic shared_ptr's load takes a lock. The cache keeps the logger it
// holds alive until its thread next asks after an init(), or ends.
const Logger* current_logger() {
  struct Cached {
    std::uint64_t generation = 0;
    std::shared_ptr<const Logger> logger;
  };
  thread_local Cached cached;
  // Read before g_logger: if an init() falls between the two loads, a newer logger is cached under
  // the older count and merely loaded again next time. The other order could keep an old logger
  // under the new count.
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (cached.generation != generation || !cached.logger) {
    cached.logger = g_logger.load();
    cached.generation = generation;
  }
  return cached.logger.get();
}
std::mutex g_write_mutex;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The numbers are those of Level, with 0 for "off" below Error = 1, so passes() can compare them
// directly.
std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// One bad item rejects the whole text, while empty items are skipped: "info,,a::b=debug" gives
// {"", 3} and {"a::b", 4}. A text of nothing but commas and blanks gives an empty list, not
// nullopt.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      // Splits at the first '='; a second one ends up in the level text and makes the item
      // invalid.
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(item);
        if (!lvl) return std::nullopt;
        out.push_back({{}, *lvl});
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// "a::b" matches "a::b" and "a::b::c", but not "a::bc".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool passes(const Logger& lg, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : lg.directives) {
    if (d.target.empty() ? true : target_matches(d.target, target)) {
      // A bare level has length 0, so a matching target directive beats it wherever it stands; >=
      // lets the later of two equals win. With "info,a=off,a::b=debug", a Debug event for
      // "a::b::c" passes (4 <= 4) and an Error for "a::x" does not (1 > 0).
      if (!best || d.target.size() >= best->target.size()) best = &d;
    }
  }
  return best && static_cast<int>(level) <= best->level;
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Each text is five characters wide, which keeps the targets aligned.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// Builds the complete line, line feed included, so that emit() can hand it over in a single write.
std::string format_line(bool colour, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(96 + message.size());
  const std::string time = UtcTime::now().log_form();
  if (colour) {
    fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}:{} {}", kDim, time, kReset,
                   level_colour(level), level_text(level), kReset, kDim, target, kReset, message);
  } else {
    fmt::format_to(std::back_inserter(line), "{} {} {}: {}", time, level_text(level), target, message);
  }
  for (const auto& f : fields) {
    line += ' ';
    if (colour) {
      fmt::format_to(std::back_inserter(line), "{}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
    } else {
      line.append(f.name);
      line += '=';
    }
    if (f.quoted)
      append_quoted_literal(line, f.value);
    else
      line += f.value;
  }
  line += '\n';
  return line;
}

}  // namespace

bool directives_valid(std::string_view directives) {
  return parse_directives(directives).has_value();
}

Settings settings_from_environment() {
  Settings s;
  const char* filter = std::getenv("QUILLMERE_LOG");
  // A filter such as "," gets through here, as it is valid and not blank; init() then turns its
  // empty list into the info default.
  if (filter && is_valid_utf8(filter) && trim(filter).size() > 0 && directives_valid(filter)) {
    s.directives = filter;
  } else {
    s.directives = "info";
  }
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and keeps colour on.
  s.colour = !(no_colour && *no_colour && is_valid_utf8(no_colour));
  return s;
}

void init(const Settings& settings) {
  auto lg = std::make_shared<Logger>();
  auto parsed = parse_directives(settings.directives);
  if (parsed && !parsed->empty())
    lg->directives = std::move(*parsed);
  else
    lg->directives = {{{}, 3}};
  lg->colour = settings.colour;
  lg->sink = settings.sink;
  g_logger.store(std::move(lg));
  // Advanced only after the store: the release pairs with the acquire in current_logger(), so a
  // thread that sees the new count also finds the new logger.
  g_generation.fetch_add(1, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  const Logger* lg = current_logger();
  return lg && passes(*lg, level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // The local shared_ptr keeps this logger and its sink alive through the write, even if init()
  // replaces it meanwhile.
  auto lg = g_logger.load();
  if (!lg || !passes(*lg, level, target)) return;
  // Formatted before the lock is taken, so threads wait only for each other's output; the time is
  // also taken here, so lines may appear slightly out of time order.
  const std::string line = format_line(lg->colour, level, target, message, fields);
  // Not recursive: a sink must not emit an event that passes the filter, or its thread would lock
  // this mutex twice.
  std::lock_guard lk(g_write_mutex);
  if (lg->sink) {
    lg->sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace qm::log
