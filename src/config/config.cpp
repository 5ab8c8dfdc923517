/*
 * Builds the Config from a TOML file and words its failures with a position in the text where one
 * is known. load_config chooses the path and reads the bytes; parse_config checks and parses them,
 * then has read_root overwrite a Config that already holds the defaults, so absent keys keep
 * theirs. Problems travel upward as ReadError values, and render needs the very bytes that were
 * parsed, because it quotes the source line. Duplicate keys take a path of their own, in which
 * duplicate_error scans the text again. The data directory functions at the end depend only on the
 * environment and their argument.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/core/log.hpp"
#include "platform/core/utf8.hpp"

namespace qm {

// An empty initialiser leaves each field to its member initialiser in the header, so a default is
// changed there and not here.
ServerConfig server_config_default() {
  return {};
}
StorageConfig storage_config_default() {
  return {};
}
SecurityConfig security_config_default() {
  return {};
}
AuditConfig audit_config_default() {
  return {};
}
InitConfig init_config_default() {
  return {};
}

Config config_default() {
  // The initialisers are positional and must follow the field order of Config.
  return Config{server_config_default(), storage_config_default(), security_config_default(),
                audit_config_default(), init_config_default()};
}

namespace {

// ---------------------------------------------------------------------------------------------
// Error text

struct Span {
  std::size_t line = 0;      // 1-based; 0 = unknown
  std::size_t column = 0;    // 1-based, in characters
  std::size_t end_line = 0;  // end is exclusive
  std::size_t end_column = 0;
};

// render picks the first form it can: the source layout when both line and column are known, then
// message with key_path, then the message alone.
struct ReadError {
  std::string message;
  Span where;
  std::string key_path;  // dotted, for errors without a position
};

Span span_of(const toml::source_region& r) {
  return Span{r.begin.line, r.begin.column, r.end.line, r.end.column};
}

// The 1-based line `n` of `doc`, without its line ending.
std::string_view source_line(std::string_view doc, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t nl = doc.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = doc.find('\n', start);
  if (end == std::string_view::npos) end = doc.size();
  std::string_view line = doc.substr(start, end - start);
  // With CRLF endings the carriage return would otherwise end up inside the quoted line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Counts characters rather than bytes, to match the columns of Span: "aé" is three bytes but
// counts 2. A sequence length of 0 is taken as one byte, so the loop always moves forward.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

// The five-line layout; each line ends in a line feed.
std::string layout(std::string_view doc, const Span& sp, std::string_view message) {
  const std::string_view line = source_line(doc, sp.line);
  const std::size_t line_chars = char_count(line);
  // One caret per character of the span on this line (a span running on stops at the line's end).
  const std::size_t to_line_end = line_chars + 1 > sp.column ? line_chars + 1 - sp.column : 0;
  std::size_t carets =
      sp.end_line == sp.line && sp.end_column > sp.column ? sp.end_column - sp.column : to_line_end;
  // Keeps at least one caret, so an empty span or an error just after the last character still
  // shows a mark.
  carets = std::max<std::size_t>(std::min(carets, to_line_end), 1);
  const std::string number = std::to_string(sp.line);
  const std::string gutter(number.size() + 1, ' ');
  // The gutter is one wider than the line number, which lines up the bars of all three rows. The
  // source row has one blank after its bar, so sp.column blanks put the first caret right under
  // its character: one blank for column 1.
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", sp.line,
                     sp.column, gutter, number, line, gutter, std::string(sp.column, ' '),
                     std::string(carets, '^'), message);
}

std::string render(std::string_view doc, const ReadError& e) {
  if (e.where.line != 0 && e.where.column != 0) return layout(doc, e.where, e.message);
  if (!e.key_path.empty()) return fmt::format("{}\nin `{}`\n", e.message, e.key_path);
  return e.message;
}

// ---------------------------------------------------------------------------------------------
// Duplicate keys and tables.
//
// The parser refuses a redefinition but names neither the table nor (for quoted keys) the key
// faithfully; it does give the line. The key and its table are recovered from the document text:
// the table is the nearest table header above (or the header itself), plus any inline tables and
// dotted-key prefixes on the offending line.

struct KeyPart {
  // The name is held without quotes and with its common escapes resolved; bare records whether it
  // was written without quotes.
  std::string name;
  bool bare;
};

struct ParsedKey {
  std::vector<KeyPart> parts;
  std::size_t begin = 0;  // byte offsets within the line
  std::size_t end = 0;
};

bool bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void skip_ws(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Reads a (dotted) key at s[i]; nullopt when none is there.
std::optional<ParsedKey> read_key(std::string_view s, std::size_t i) {
  ParsedKey k;
  k.begin = i;
  // Each pass reads one part, and a dot after it starts another pass. A missing part, as in "= 1"
  // or after a trailing dot, gives nullopt.
  while (true) {
    skip_ws(s, i);
    if (i >= s.size()) return std::nullopt;
    KeyPart part;
    if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i++];
      part.bare = false;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == q) {
          closed = true;
          break;
        }
        // Only double-quoted keys have escapes; in single quotes a backslash is an ordinary
        // character. Taking the escaped character here also stops \" from closing the key.
        if (q == '"' && c == '\\' && i < s.size()) {
          const char e = s[i++];
          switch (e) {
            case 'n':
              part.name += '\n';
              break;
            case 't':
              part.name += '\t';
              break;
            case 'r':
              part.name += '\r';
              break;
            case 'b':
              part.name += '\b';
              break;
            case 'f':
              part.name += '\f';
              break;
            default:
              part.name += e;  // \" \\ and anything rarer kept as written
          }
          continue;
        }
        part.name += c;
      }
      if (!closed) return std::nullopt;
    } else {
      part.bare = true;
      while (i < s.size() && bare_char(s[i])) part.name += s[i++];
      if (part.name.empty()) return std::nullopt;
    }
    k.parts.push_back(std::move(part));
    // Looks past blanks with a separate index, so that end stays right behind the last part when
    // no dot follows. "a . b = 1" gives the parts a and b, with end just after the b.
    std::size_t j = i;
    skip_ws(s, j);
    if (j < s.size() && s[j] == '.') {
      i = j + 1;
      continue;
    }
    k.end = i;
    return k;
  }
}

std::string table_name(const std::vector<KeyPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    // A part written in quotes is printed plain if it could have been bare, so "abc" shows as abc.
    // An empty name, or one such as "a b", goes through quoted_literal.
    const bool plain = p.bare || (!p.name.empty() && std::all_of(p.name.begin(), p.name.end(), bare_char));
    out += plain ? p.name : quoted_literal(p.name);
  }
  return out;
}

std::string duplicate_message(const std::string& key, const std::vector<KeyPart>& table) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, table_name(table));
}

// The header path of a line that is a table header ("[a.b]" or "[[a.b]]"), with its key offsets.
std::optional<ParsedKey> header_of(std::string_view line) {
  // The closing bracket must follow the key, apart from blanks, before the line counts as a
  // header. Text after that bracket is not looked at, so a trailing comment does no harm.
  std::size_t i = 0;
  skip_ws(line, i);
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  if (i < line.size() && line[i] == '[') ++i;
  auto k = read_key(line, i);
  if (!k) return std::nullopt;
  std::size_t j = k->end;
  skip_ws(line, j);
  if (j >= line.size() || line[j] != ']') return std::nullopt;
  return k;
}

// Byte offset in `line` of the 1-based character column.
std::size_t byte_of_column(std::string_view line, std::size_t column) {
  // The reverse of char_count and with the same stepping: column 1 is offset 0, and a column past
  // the end stops at the end of the line.
  std::size_t i = 0;
  for (std::size_t c = 1; c < column && i < line.size(); ++c) {
    const std::size_t n = utf8_sequence_length(line, i);
    i += n ? n : 1;
  }
  return i;
}

// Turns the byte range [b, e) into columns. For a line that starts with "é", the range 0 to 2
// becomes column 1 with the exclusive end 2.
Span span_in_line(std::string_view line, std::size_t line_no, std::size_t b, std::size_t e) {
  const std::size_t col = char_count(line.substr(0, b)) + 1;
  return Span{line_no, col, line_no, col + char_count(line.substr(b, e - b))};
}

// Rebuilds the duplicate-key error for a redefinition the parser reported on `line_no`.
std::optional<ReadError> duplicate_error(std::string_view doc, std::size_t line_no, std::size_t column,
                                         bool at_header) {
  const std::string_view line = source_line(doc, line_no);
  if (at_header) {
    auto h = header_of(line);
    if (!h) return std::nullopt;
    // The last part is the repeated name and the parts before it are its table: [a.b] reports b in
    // table a, and [b] reports the document root. read_key returns at least one part, so end() - 1
    // is valid.
    std::vector<KeyPart> table(h->parts.begin(), h->parts.end() - 1);
    return ReadError{
        duplicate_message(h->parts.back().name, table), span_in_line(line, line_no, h->begin, h->end), {}};
  }
  std::vector<KeyPart> base;
  for (std::size_t n = line_no; n-- > 1;) {
    if (auto h = header_of(source_line(doc, n))) {
      base = h->parts;
      break;
    }
  }
  // Walk the line: keys start at its beginning and after '{' or ',' inside inline tables.
  struct Frame {
    char kind;                    // '{' or '['
    std::vector<KeyPart> prefix;  // inline table path
  };
  std::vector<Frame> stack;
  // An inline table opened in this value, directly or inside an array, inherits this path as its
  // prefix.
  std::vector<KeyPart> current_key;  // path of the key whose value is being read
  std::optional<std::pair<ParsedKey, std::vector<KeyPart>>> last;  // key and its inline prefix
  // The scan ends at the column the parser reported, so the last key begun before it is the one to
  // name. A key or string already begun is still read to its end.
  const std::size_t limit = byte_of_column(line, column);
  bool expect_key = true;
  for (std::size_t i = 0; i < line.size() && i < limit;) {
    if (expect_key) {
      std::size_t j = i;
      skip_ws(line, j);
      auto k = read_key(line, j);
      // Giving up here is harmless to the caller: parse_config then reports the parser's own
      // message instead.
      if (!k) return std::nullopt;
      std::vector<KeyPart> prefix = stack.empty() ? std::vector<KeyPart>{} : stack.back().prefix;
      current_key = prefix;
      current_key.insert(current_key.end(), k->parts.begin(), k->parts.end());
      i = k->end;
      skip_ws(line, i);
      if (i >= line.size() || line[i] != '=') return std::nullopt;
      ++i;
      // Replaces the previous key, so only the latest survives. The moves must come last, since
      // the end offset and the prefix are used above.
      last.emplace(std::move(*k), std::move(prefix));
      expect_key = false;
      continue;
    }
    const char c = line[i];
    // Skips a whole string, so that braces, commas and # inside it are not taken for structure. A
    // backslash skips two bytes only in double quotes, where it can hide a closing quote.
    if (c == '"' || c == '\'') {
      ++i;
      while (i < line.size() && line[i] != c) i += (c == '"' && line[i] == '\\') ? 2 : 1;
      ++i;
    } else if (c == '{') {
      stack.push_back({'{', current_key});
      ++i;
      expect_key = true;
      // An empty inline table has no key to read; without this look ahead, read_key would fail on
      // the closing brace and end the scan.
      std::size_t j = i;
      skip_ws(line, j);
      if (j < line.size() && line[j] == '}') expect_key = false;
    } else if (c == '[') {
      // The frame keeps commas between array elements from being taken as the start of a key. Its
      // prefix is not used, because keys are only read directly inside braces.
      stack.push_back({'[', {}});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      ++i;
    } else if (c == ',') {
      ++i;
      if (!stack.empty() && stack.back().kind == '{') expect_key = true;
    } else if (c == '#') {
      break;
    } else {
      ++i;
    }
  }
  if (!last) return std::nullopt;
  const ParsedKey& k = last->first;
  // Joins header, inline prefix and dotted prefix in that order. Under [t], the second b in "a = {
  // b = 1, b = 2 }" is reported as key b in table t.a, and so is a second "a.b = 1".
  std::vector<KeyPart> table = base;
  table.insert(table.end(), last->second.begin(), last->second.end());
  table.insert(table.end(), k.parts.begin(), k.parts.end() - 1);
  return ReadError{
      duplicate_message(k.parts.back().name, table), span_in_line(line, line_no, k.begin, k.end), {}};
}

// ---------------------------------------------------------------------------------------------
// Typed reading

// Decimal text of a double as the "floating point `{}`" description writes it: positional (no
// exponent), shortest round-trip digits, always with a fraction.
std::string float_text(double d) {
  // NaN and the infinities have no digits to rearrange and must not reach the step that appends
  // ".0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);  // shortest round-trip, may use an exponent
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const std::size_t epos = s.find('e');
  if (epos != std::string::npos) {
    std::string mant = s.substr(0, epos);
    const int exp = std::atoi(s.c_str() + epos + 1);
    std::string digits;
    int point;  // position of the decimal point within digits
    const std::size_t dot = mant.find('.');
    if (dot == std::string::npos) {
      digits = mant;
      point = static_cast<int>(mant.size());
    } else {
      digits = mant.substr(0, dot) + mant.substr(dot + 1);
      point = static_cast<int>(dot);
    }
    // Moving the decimal point by the exponent removes the need for one. "1.5e-07" has digits 15
    // and point 1 - 7 = -6, so six zeros go in after "0." to give 0.00000015. "1e+20" has point
    // 21, so the single digit gets 20 zeros.
    point += exp;
    if (point <= 0) {
      s = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      s = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      s = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
    }
  }
  // Whole numbers arrive without a fraction: 3 becomes 3.0, which keeps it apart from an integer
  // in the message.
  if (s.find('.') == std::string::npos) s += ".0";
  return sign + s;
}

// What a value is, as the reading messages describe it.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get() ? "true" : "false");
    case toml::node_type::string:
      return "string " + quoted_literal(n.as_string()->get());
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables, dates, times, date-times
  }
}

// Gives texts such as "invalid type: integer `5`, expected a string", placed at the value and not
// at its key.
ReadError type_error(const toml::node& n, std::string_view expected) {
  return ReadError{
      fmt::format("invalid type: {}, expected {}", describe(n), expected), span_of(n.source()), {}};
}

using Result = std::optional<ReadError>;

template <class U>
Result read_unsigned(const toml::node& n, U& out, std::string_view expected) {
  const auto* i = n.as_integer();
  if (!i) return type_error(n, expected);
  const std::int64_t v = i->get();
  // The sign is tested first, because for a 64-bit U a negative value cast to unsigned would still
  // be within the maximum. For a 16-bit U, 65535 passes and 65536 is refused.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
    return ReadError{
        fmt::format("invalid value: integer `{}`, expected {}", v, expected), span_of(n.source()), {}};
  out = static_cast<U>(v);
  return std::nullopt;
}

Result read_string(const toml::node& n, std::string& out) {
  const auto* s = n.as_string();
  if (!s) return type_error(n, "a string");
  out = s->get();
  return std::nullopt;
}

Result read_bool(const toml::node& n, bool& out) {
  const auto* b = n.as_boolean();
  if (!b) return type_error(n, "a boolean");
  out = b->get();
  return std::nullopt;
}

Result read_strings(const toml::node& n, std::vector<std::string>& out) {
  const auto* a = n.as_array();
  if (!a) return type_error(n, "a sequence");
  // Collected apart and moved in only when each element has proved to be a string. The list
  // replaces the default instead of adding to it, so an empty array leaves no entries.
  std::vector<std::string> list;
  list.reserve(a->size());
  for (const auto& el : *a) {
    std::string s;
    if (auto e = read_string(el, s)) return e;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return std::nullopt;
}

// Ties a TOML key to the function that stores its value in S. The place of an entry in its list
// matters too, since an array section is matched by position.
template <class S>
struct KeySpec {
  const char* name;
  std::function<Result(const toml::node&, S&)> read;
};

// Reads a section: a table key by key (document order), an array positionally, a date-time as an
// empty table; absent keys keep the defaults already in `out`.
template <class S>
Result read_section(const toml::node& n, const std::vector<KeySpec<S>>& keys, const char* struct_name,
                    const std::string& section, S& out) {
  Result r;
  if (const auto* t = n.as_table()) {
    // Only the names in keys are looked up, so an unknown key in the table is passed over without
    // an error.
    std::vector<std::pair<const KeySpec<S>*, const toml::node*>> present;
    for (const auto& k : keys)
      if (const toml::node* v = t->get(k.name)) present.emplace_back(&k, v);
    // Puts the values in document order, so that of several bad values the one nearest the top is
    // reported, whatever the order of keys.
    std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.second->source().begin;
      const auto& pb = b.second->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [spec, v] : present) {
      if ((r = spec->read(*v, out))) {
        // Used by render only when the value has no position; it then reads like "server.port".
        if (r->key_path.empty()) r->key_path = section + "." + spec->name;
        return r;
      }
    }
    return std::nullopt;
  }
  if (const auto* a = n.as_array()) {
    // Element i goes to keys[i]: a server section written as ["localhost", 9000] sets address and
    // port and leaves the rest at their defaults. Elements beyond the last key are ignored.
    for (std::size_t i = 0; i < a->size() && i < keys.size(); ++i) {
      if ((r = keys[i].read(*a->get(i), out))) {
        if (r->key_path.empty()) r->key_path = section + "." + keys[i].name;
        return r;
      }
    }
    return std::nullopt;
  }
  if (n.is_date() || n.is_time() || n.is_date_time()) return std::nullopt;
  r = type_error(n, struct_name);
  r->key_path = section;
  return r;
}

// Built on the first call and shared afterwards. Reordering the entries would change what an array
// section means, as it would in the other key lists.
const std::vector<KeySpec<ServerConfig>>& server_keys() {
  static const std::vector<KeySpec<ServerConfig>> k = {
      {"address", [](const toml::node& n, ServerConfig& c) { return read_string(n, c.address); }},
      {"port", [](const toml::node& n, ServerConfig& c) { return read_unsigned(n, c.port, "u16"); }},
      {"tls", [](const toml::node& n, ServerConfig& c) { return read_bool(n, c.tls); }},
      {"tls_cert", [](const toml::node& n, ServerConfig& c) { return read_string(n, c.tls_cert); }},
      {"tls_key", [](const toml::node& n, ServerConfig& c) { return read_string(n, c.tls_key); }},
  };
  return k;
}

const std::vector<KeySpec<StorageConfig>>& storage_keys() {
  static const std::vector<KeySpec<StorageConfig>> k = {
      {"type", [](const toml::node& n, StorageConfig& c) { return read_string(n, c.type); }},
      {"path", [](const toml::node& n, StorageConfig& c) { return read_string(n, c.path); }},
  };
  return k;
}

const std::vector<KeySpec<SecurityConfig>>& security_keys() {
  // The expected names in the calls below follow the widths of the fields, since they appear in
  // the error text while the range check uses the field's own type.
  static const std::vector<KeySpec<SecurityConfig>> k = {
      {"session_ttl_hours",
       [](const toml::node& n, SecurityConfig& c) { return read_unsigned(n, c.session_ttl_hours, "u64"); }},
      {"max_login_attempts",
       [](const toml::node& n, SecurityConfig& c) { return read_unsigned(n, c.max_login_attempts, "u32"); }},
      {"lockout_minutes",
       [](const toml::node& n, SecurityConfig& c) { return read_unsigned(n, c.lockout_minutes, "u64"); }},
      {"trusted_proxies",
       [](const toml::node& n, SecurityConfig& c) { return read_strings(n, c.trusted_proxies); }},
  };
  return k;
}

const std::vector<KeySpec<AuditConfig>>& audit_keys() {
  static const std::vector<KeySpec<AuditConfig>> k = {
      {"enabled", [](const toml::node& n, AuditConfig& c) { return read_bool(n, c.enabled); }},
      {"log_raw_values", [](const toml::node& n, AuditConfig& c) { return read_bool(n, c.log_raw_values); }},
      {"corvell_url", [](const toml::node& n, AuditConfig& c) { return read_string(n, c.corvell_url); }},
  };
  return k;
}

const std::vector<KeySpec<InitConfig>>& init_keys() {
  // Both fields are 8 bits wide, so 255 is accepted and 256 is refused.
  static const std::vector<KeySpec<InitConfig>> k = {
      {"default_key_shares",
       [](const toml::node& n, InitConfig& c) { return read_unsigned(n, c.default_key_shares, "u8"); }},
      {"default_key_threshold",
       [](const toml::node& n, InitConfig& c) { return read_unsigned(n, c.default_key_threshold, "u8"); }},
  };
  return k;
}

Result read_root(const toml::table& root, Config& cfg) {
  // The sections have different types, so each closure hides its own behind one signature and they
  // can share a list. The closures hold cfg by reference and must not outlive this call.
  struct Section {
    const char* name;
    std::function<Result(const toml::node&)> read;
  };
  const Section sections[] = {
      {"server",
       [&](const toml::node& n) {
         return read_section(n, server_keys(), "struct ServerConfig", "server", cfg.server);
       }},
      {"storage",
       [&](const toml::node& n) {
         return read_section(n, storage_keys(), "struct StorageConfig", "storage", cfg.storage);
       }},
      {"security",
       [&](const toml::node& n) {
         return read_section(n, security_keys(), "struct SecurityConfig", "security", cfg.security);
       }},
      {"audit",
       [&](const toml::node& n) {
         return read_section(n, audit_keys(), "struct AuditConfig", "audit", cfg.audit);
       }},
      {"init",
       [&](const toml::node& n) {
         return read_section(n, init_keys(), "struct InitConfig", "init", cfg.init);
       }},
  };
  std::vector<std::pair<const Section*, const toml::node*>> present;
  for (const auto& s : sections)
    if (const toml::node* v = root.get(s.name)) present.emplace_back(&s, v);
  // Sorted by position for the same reason as the keys within a section: the first error in the
  // document is the one reported.
  std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  // Stops at the first failure, which can leave cfg partly filled; parse_config then returns the
  // error and drops it.
  for (const auto& [s, v] : present)
    if (auto r = s->read(*v)) return r;
  return std::nullopt;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

std::expected<Config, Failure> parse_config(std::string_view bytes) {
  // Comes before parsing so that bad bytes get this fixed text, and so that the later column
  // counting works on valid sequences.
  if (!is_valid_utf8(bytes)) return std::unexpected(Failure("stream did not contain valid UTF-8"));
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  toml::table root;
  try {
    root = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    const std::string_view desc = e.description();
    const auto& begin = e.source().begin;
    if (desc.find("cannot redefine") != std::string_view::npos && begin.line != 0) {
      const bool header = desc.find("table header") != std::string_view::npos;
      if (auto dup = duplicate_error(bytes, begin.line, begin.column, header))
        return std::unexpected(Failure(render(bytes, *dup)));
    }
    // The parser's own wording after its "Error while parsing ...: " context.
    std::string message(desc);
    // Cuts up to and including the first ": ", which leaves the bare reason. A description without
    // that opening is kept whole.
    if (message.starts_with("Error while parsing ")) {
      const auto colon = message.find(": ");
      if (colon != std::string::npos) message.erase(0, colon + 2);
    }
    return std::unexpected(Failure(render(bytes, ReadError{message, span_of(e.source()), {}})));
  } catch (const std::exception& e) {
    return std::unexpected(Failure(e.what()));
  }
  // The defaults must be in place before read_root, which writes only the values it finds.
  Config cfg = config_default();
  if (auto err = read_root(root, cfg)) return std::unexpected(Failure(render(bytes, *err)));
  return cfg;
}

std::expected<Config, Failure> load_config() {
  const char* env = std::getenv("QUILLMERE_CONFIG");
  const std::string path = env && is_valid_utf8(env) ? std::string(env) : std::string("config.toml");

  std::error_code ec;
  // The error_code form reports trouble without throwing. A failed status lookup and a missing
  // file both end in the defaults, whereas a file that is found but cannot be opened or read is a
  // failure.
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    log::warn("quillmere::config", "config file not found; using defaults", {log::text("path", path)});
    return config_default();
  }

  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(Failure(os_error_text(errno)));
  std::string bytes;
  char buf[65536];
  while (true) {
    // fread need not set errno, so it is cleared first; otherwise a value from an earlier call
    // could be reported.
    errno = 0;
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.append(buf, n);
    // A short read means the end of the file or an error, and ferror tells them apart. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        // Saved before fclose, which may change errno. EIO stands in when the failed read left no
        // code.
        const int err = errno ? errno : EIO;
        std::fclose(f);
        return std::unexpected(Failure(os_error_text(err)));
      }
      break;
    }
  }
  std::fclose(f);
  return parse_config(bytes);
}

std::filesystem::path data_dir() {
  // A variable that is set but empty still counts as set, here and for HOME.
  if (const char* home = std::getenv("QUILLMERE_HOME")) return std::filesystem::path(home);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".quillmere";
  return std::filesystem::path(".");
}

std::filesystem::path resolve_data_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.is_absolute()) return p;
  // With HOME=/home/app and QUILLMERE_HOME unset, "quillmere.db" becomes
  // /home/app/.quillmere/quillmere.db.
  return data_dir() / p;
}

}  // namespace qm
