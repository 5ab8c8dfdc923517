// JSON value accessors and the compact and indented writers.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/json/json.hpp"

namespace qm::json {

// JSON has no spelling for infinity or NaN, so for these v_ stays at its default and no double is
// stored.
Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

// Keeps a single form for each integer: whatever fits int64 is stored signed, and uint64 is used
// only from 9223372036854775808 up. as_i64 depends on this, since it looks at the signed
// alternative alone.
void Value::set_unsigned(unsigned long long u) {
  if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    v_ = static_cast<std::int64_t>(u);
  else
    v_ = static_cast<std::uint64_t>(u);
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

// Accepts both integer forms but not a negative one. Doubles are never converted, even when whole.
std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Converts integers too; magnitudes above 2^53 may be rounded.
std::optional<double> Value::as_double() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Null means that this is not an object or the key is absent. A member holding a JSON null still
// gives a pointer, which points into this value.
const Value* Value::find(std::string_view key) const {
  const auto* o = as_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::set(std::string key, Value value) {
  // A value of another kind is discarded and replaced by an empty object, so set() can also start
  // an object from scratch.
  if (as_object() == nullptr) v_ = json::Object{};
  auto& o = *as_object();
  return o.insert_or_assign(std::move(key), std::move(value)).first->second;
}

// Takes the shortest digits that read back to the same double and lays them out as plain or
// exponent notation. Output always has a decimal point or an exponent, so the reader sees it as a
// double and not as an integer. d must be finite, since the parsing below relies on the exponent
// part being there.
std::string format_double(double d) {
  // Shortest round-trip digits, from the scientific form "d.ddde[+-]xx".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign was written earlier, so negative zero comes out as -0.0.
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so k = -1 and kk = 4, which puts the point
  // after the fourth digit.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;          // position of the decimal point
  // Whole numbers of up to 16 digits are written out: 1e15 has kk = 16 and gives
  // 1000000000000000.0, while 1e16 has kk = 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void put_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Appends v to out, recursing through containers. An indent of 0 selects the compact form without
// blanks. The accessors are dereferenced unchecked because the switch on kind() has already
// settled which one applies.
void put(std::string& out, const Value& v, int indent, int level) {
  const auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(*v.as_i64()); return;
    case Value::Kind::UInt: out += std::to_string(*v.as_u64()); return;
    case Value::Kind::Double: out += format_double(*v.as_double()); return;
    case Value::Kind::String: put_string(out, *v.as_string()); return;
    case Value::Kind::Array: {
      const auto& a = *v.as_array();
      out.push_back('[');
      // Returning early keeps an empty array as [] in the indented form too, with no line break
      // inside.
      if (a.empty()) {
        out.push_back(']');
        return;
      }
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        put(out, e, indent, level + 1);
      }
      // The closing bracket goes back to the level of the line that opened it, one step less than
      // the elements.
      if (indent > 0) newline(level);
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& o = *v.as_object();
      out.push_back('{');
      if (o.empty()) {
        out.push_back('}');
        return;
      }
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        put_string(out, k);
        out += indent > 0 ? ": " : ":";
        put(out, e, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  put_string(out, text);
  return out;
}

std::string write(const Value& value) {
  std::string out;
  put(out, value, 0, 0);
  return out;
}

// Two blanks for each level, so an element at level 2 starts after four. No newline is added at
// the end.
std::string write_pretty(const Value& value) {
  std::string out;
  put(out, value, 2, 0);
  return out;
}

std::string Error::to_string() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// All or nothing: malformed text, a value that is not an array and an element that is not a string
// all give nullopt, without telling which. An empty array is valid and gives an empty vector.
std::optional<std::vector<std::string>> parse_string_array(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::nullopt;
  const Array* items = value->as_array();
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const std::string* s = item.as_string();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

Value string_array(const std::vector<std::string>& items) {
  Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

}  // namespace qm::json
