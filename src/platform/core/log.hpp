#pragma once
// Process-wide console logger: one formatted line per event on standard output.
//
// Line layout: "<UTC time, 6 fraction digits, Z> <level, right-aligned in 5> <target>: <message> k=v ..."
// Fields keep the order the caller gives. A `text` field is written as a quoted, escaped literal
// (version="0.1.8"); a `display` field is written as it reads (addr=0.0.0.0:8200).
// Thread-safe: each line is written whole and flushed; lines of several threads never interleave.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
  bool quoted;
};

// A field written as a quoted, escaped literal.
inline Field text(std::string_view name, std::string value) {
  return {name, std::move(value), true};
}
// A field written unquoted, exactly as the value reads (paths, addresses, numbers, error texts).
inline Field display(std::string_view name, std::string value) {
  return {name, std::move(value), false};
}

struct Settings {
  std::string directives = "info";  // filter directives, e.g. "info,quillmere::audit=debug"
  bool colour = true;
  // Where finished lines go (each with its final line feed). Empty: standard output, flushed per line.
  // Called under the logger's mutex, one line per call; tests use it to capture output.
  std::function<void(std::string_view line)> sink;
};

// Whether `directives` is a valid filter: comma-separated items, each a level name (error, warn, info,
// debug, trace, off; any letter case) or `target=level`. Surrounding spaces and empty items are allowed.
bool directives_valid(std::string_view directives);

// Reads QUILLMERE_LOG and NO_COLOR from the environment. An unset or invalid filter gives "info".
Settings settings_from_environment();

// Installs the logger. Before this call (or in unit tests that never call it) events are dropped.
// Calling it again replaces the settings. Invalid directives give the single directive "info".
// Filtering: the most specific matching directive decides (a `target=level` directive matches the
// target itself and targets below it on a "::" boundary; the longest such target wins, the last of
// equal ones; a bare level applies to every target no target directive matches). No match: dropped.
void init(const Settings& settings);

// Whether an event of this level and target passes the filter (cheap; use before costly formatting).
bool enabled(Level level, std::string_view target);

// Writes one event when the filter lets it through.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Error, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Info, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, target, message, f);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, target, message, f);
}

}  // namespace qm::log
