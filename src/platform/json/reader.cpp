// The strict JSON reader: free values and declared records, with positioned error messages.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/core/utf8.hpp"
#include "platform/json/json.hpp"

namespace qm::json {

namespace {

// The count runs from this value down to zero, so 127 open containers are accepted and opening one
// more fails.
constexpr int kDepthLimit = 128;  // the 128th nested array or object is refused

// One step of the path from the document root to the value being read. is_index selects which of
// index and key holds the step; the other keeps its default.
struct Segment {
  bool is_index = false;
  std::size_t index = 0;
  std::string key;
};

// A scalar value, or the kind of a container that starts at the reader's position.
struct Scalar {
  // Int covers integers that fit a signed 64-bit value and UInt is set only for larger ones, so
  // 9223372036854775807 is Int and 9223372036854775808 is UInt. The integer readers below rely on
  // this split.
  enum class Kind { Null, Bool, Int, UInt, Double, String, Seq, Map } kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
};

// Encodes one code point in one to four bytes: the first byte carries the length mark and the top
// bits, and later bytes carry six bits each. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3,
// then 0x80 | 0x29 = 0xA9. Surrogates are not rejected here, so the caller has to pair them first.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string as the found part of a message: `string "..."` with backslash escapes.
std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          // Bytes from 0x80 up pass through one at a time, which keeps multi-byte UTF-8 sequences
          // intact.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Gives the found half of a type or value error. Containers are named by kind only, because
// scalar() stops in front of them and their content has not been read.
std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case Scalar::Kind::Int:
      return "integer `" + std::to_string(v.i) + "`";
    case Scalar::Kind::UInt:
      return "integer `" + std::to_string(v.u) + "`";
    case Scalar::Kind::Double:
      return "floating point `" + format_double(v.d) + "`";
    case Scalar::Kind::String:
      return describe_string(v.s);
    case Scalar::Kind::Seq:
      return "sequence";
    case Scalar::Kind::Map:
      return "map";
  }
  return "null";
}

}  // namespace

// A recursive descent reader over one text, sharing a cursor, a depth budget and a path among its
// methods. A reading method returns true after moving the cursor past its value, or false once
// error is set, and callers must then unwind without reading on. any() builds free values while
// record() fills declared structs through the field readers in StructDesc, which call back into
// this class. After the outermost value the caller must run end(), since the reading methods stop
// right behind their own value.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  std::optional<Error> error;

  // ---- positions and errors ----
  // An error positioned after the first `consumed` bytes.
  bool fail_at(Error::Category cat, std::string message, std::size_t consumed) {
    if (error) return false;
    Error e;
    e.category = cat;
    e.message = std::move(message);
    // The path is copied now because callers pop their segment as soon as the nested read returns,
    // before they look at its result.
    e.path = path_text();
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < consumed && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    e.line = line;
    e.column = col;
    error = std::move(e);
    return false;
  }
  bool syntax_here(std::string message) { return fail_at(Error::Category::Syntax, std::move(message), i_); }
  // Used when the offending byte has been peeked but not consumed: the position is placed just
  // after it, capped at the end of the text.
  bool syntax_peek(std::string message) {
    return fail_at(Error::Category::Syntax, std::move(message), std::min(i_ + 1, s_.size()));
  }
  bool syntax_eof(std::string message) {
    return fail_at(Error::Category::Syntax, std::move(message), s_.size());
  }
  // For well-formed text whose type, value or shape does not match. The cursor is used as it
  // stands, so the position depends on what the caller has consumed.
  bool data_here(std::string message) { return fail_at(Error::Category::Data, std::move(message), i_); }

  // ---- path ----
  void push_key(std::string key) { path_.push_back({false, 0, std::move(key)}); }
  void push_index(std::size_t index) { path_.push_back({true, index, {}}); }
  void pop() { path_.pop_back(); }

  // ---- lexing ----
  // The next non-blank byte, not consumed; -1 at the end.
  int peek_ws() {
    // Skipped blanks stay consumed even though the returned byte does not, so a following peek(),
    // eat() or error position refers to that byte. Only the four JSON blanks count; other white
    // space is treated as content.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Does no bounds check, so call it only after a peek has shown that a byte is there.
  void eat() { ++i_; }

  // Call before consuming the opening bracket, so that the error position lands just after that
  // bracket. The limit bounds the recursion, and with it the stack that nested input can use. A
  // refused entry restores the count; a successful one needs a matching leave() once the closing
  // bracket is consumed.
  bool enter() {
    if (--depth_ == 0) {
      ++depth_;
      return syntax_peek("recursion limit exceeded");
    }
    return true;
  }
  void leave() { ++depth_; }

  // Reads the rest of an identifier whose first byte was consumed.
  bool ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) return syntax_eof("EOF while parsing a value");
      // The byte is consumed before the comparison, so a mismatch is reported just after the wrong
      // byte: for nulx the column is 4.
      const char got = s_[i_++];
      if (got != want) return syntax_here("expected ident");
    }
    return true;
  }

  // Reads a number starting at the reader's position ('-' or a digit).
  bool number(Scalar& out) {
    const std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      eat();
    }
    const auto next_or_null = [&]() -> int {
      // Zero stands for the end of the text and fails the digit tests, so a cut-off number such as
      // a lone minus takes the same error path as a wrong byte.
      if (i_ >= s_.size()) return 0;
      return static_cast<unsigned char>(s_[i_++]);
    };
    const auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
    int c = next_or_null();
    if (c == '0') {
      // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused with the position after the
      // 1.
      if (is_digit(peek())) return syntax_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek())) eat();
    } else {
      return syntax_here("invalid number");
    }
    // Marks the end of the integer digits before a fraction or exponent is scanned.
    const std::size_t int_end = i_;
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      eat();
      if (!is_digit(next_or_null())) return syntax_here("invalid number");
      while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      eat();
      if (peek() == '+' || peek() == '-') eat();
      if (!is_digit(next_or_null())) return syntax_here("invalid number");
      while (is_digit(peek())) eat();
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      std::uint64_t sig = 0;
      // The sign is left out because the magnitude is parsed as unsigned, which lets one
      // conversion serve both the negative range and the upper half of the unsigned range.
      const std::string_view digits = s_.substr(start + (neg ? 1 : 0), int_end - start - (neg ? 1 : 0));
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sig);
      // When the magnitude does not fit 64 bits the conversion fails and control drops to the
      // double path, so a very long integer is read as an approximate double instead of being
      // refused.
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(1) << 63;
        if (!neg) {
          if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out.kind = Scalar::Kind::Int;
            out.i = static_cast<std::int64_t>(sig);
          } else {
            out.kind = Scalar::Kind::UInt;
            out.u = sig;
          }
          return true;
        }
        // Zero is excluded because an integer cannot keep the sign of -0; it falls through and
        // becomes the double -0.0.
        if (sig >= 1 && sig <= kMinMagnitude) {
          out.kind = Scalar::Kind::Int;
          // The magnitude 2^63 has no positive int64 counterpart, so casting and negating it would
          // not work; the minimum is assigned directly.
          out.i = sig == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(sig);
          return true;
        }
        // "-0" and negatives beyond i64 are doubles.
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow with the same code, so the size of the text's
      // exponent decides. 1e400 gives 400 and is an error, while 1e-400 gives -400 and reads as
      // zero with its sign kept.
      if (magnitude_exponent(text) > 0) return syntax_here("number out of range");
      d = neg ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || !std::isfinite(d)) {
      return syntax_here("number out of range");
    }
    out.kind = Scalar::Kind::Double;
    out.d = d;
    return true;
  }

  // Reads a string whose opening quote was consumed.
  bool string(std::string& out) {
    out.clear();
    bool bad_utf8 = false;
    while (true) {
      if (i_ >= s_.size()) return syntax_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        // Malformed UTF-8 is only remembered until the closing quote, so the error is placed after
        // the whole string. An unterminated string, a bad escape or a control character met before
        // that quote is reported instead.
        if (bad_utf8) return syntax_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return syntax_eof("EOF while parsing a string");
        // The escape letter is consumed before it is judged, so an unknown one is reported just
        // after it.
        const char e = s_[i_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default:
            return syntax_here("invalid escape");
        }
        continue;
      }
      // Raw control bytes, including newlines and tabs, must be escaped in JSON. Byte 0x7F is not
      // in this range and is accepted.
      if (c < 0x20) {
        ++i_;
        return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const std::size_t n = utf8_sequence_length(s_, i_);
      if (n == 0) {
        // One byte is skipped and scanning resumes at the next, so the loop still finds the
        // closing quote.
        bad_utf8 = true;
        ++i_;
        continue;
      }
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // Reads a scalar, or reports (without consuming) the container that starts here. No value at all
  // (end of input or a byte that starts none) is a syntax error.
  bool scalar(Scalar& out) {
    const int c = peek_ws();
    if (c < 0) return syntax_eof("EOF while parsing a value");
    switch (c) {
      case '[':
        out.kind = Scalar::Kind::Seq;
        return true;
      case '{':
        out.kind = Scalar::Kind::Map;
        return true;
      case 'n':
        eat();
        out.kind = Scalar::Kind::Null;
        return ident("ull");
      case 't':
        eat();
        out.kind = Scalar::Kind::Bool;
        out.b = true;
        return ident("rue");
      case 'f':
        eat();
        out.kind = Scalar::Kind::Bool;
        out.b = false;
        return ident("alse");
      case '"':
        eat();
        out.kind = Scalar::Kind::String;
        return string(out.s);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return syntax_peek("expected value");
    }
  }

  // "invalid type: <found>, expected <what>" for the value here; the position is after a scalar and
  // before a container.
  bool invalid_type(std::string_view expected) {
    Scalar v;
    if (!scalar(v)) return false;
    return data_here("invalid type: " + describe(v) + ", expected " + std::string(expected));
  }
  // For a scalar the caller has already read; reading again here would consume the value after it.
  bool invalid_type(const Scalar& v, std::string_view expected) {
    return data_here("invalid type: " + describe(v) + ", expected " + std::string(expected));
  }
  bool invalid_value(const Scalar& v, std::string_view expected) {
    return data_here("invalid value: " + describe(v) + ", expected " + std::string(expected));
  }

  // Any value, parsed whole into `out` (a key given twice keeps its last value).
  bool any(Value& out) {
    const int c = peek_ws();
    if (c == '[') {
      if (!enter()) return false;
      eat();
      json::Array items;
      for (std::size_t n = 0;; ++n) {
        int d = peek_ws();
        if (d < 0) return syntax_eof("EOF while parsing a list");
        // The closing bracket is accepted before the comma check, which allows an empty array;
        // after a comma it is checked again and refused as trailing.
        if (d == ']') break;
        if (n > 0) {
          if (d != ',') return syntax_peek("expected `,` or `]`");
          eat();
          d = peek_ws();
          if (d < 0) return syntax_eof("EOF while parsing a list");
          if (d == ']') return syntax_peek("trailing comma");
        }
        push_index(n);
        Value item;
        const bool ok = any(item);
        // The pop comes before the result is tested, so the path stays balanced on both outcomes.
        pop();
        if (!ok) return false;
        items.push_back(std::move(item));
      }
      eat();
      leave();
      out = Value(std::move(items));
      return true;
    }
    if (c == '{') {
      if (!enter()) return false;
      eat();
      json::Object members;
      std::string key;
      for (std::size_t n = 0;; ++n) {
        if (!member_key(n, key)) return false;
        // key_done_ is one flag shared by all nesting levels, so it must be tested before a nested
        // value is read, which may overwrite it.
        if (key_done_) break;
        if (!colon()) return false;
        push_key(key);
        Value item;
        const bool ok = any(item);
        pop();
        if (!ok) return false;
        members.insert_or_assign(key, std::move(item));
      }
      eat();
      leave();
      out = Value(std::move(members));
      return true;
    }
    Scalar v;
    if (!scalar(v)) return false;
    switch (v.kind) {
      case Scalar::Kind::Null:
        out = Value();
        break;
      case Scalar::Kind::Bool:
        out = Value(v.b);
        break;
      case Scalar::Kind::Int:
        out = Value(static_cast<long long>(v.i));
        break;
      case Scalar::Kind::UInt:
        out = Value(static_cast<unsigned long long>(v.u));
        break;
      case Scalar::Kind::Double:
        out = Value(v.d);
        break;
      case Scalar::Kind::String:
        out = Value(std::move(v.s));
        break;
      default:
        break;  // containers are handled above
    }
    return true;
  }

  // Reads the next member key of an object whose '{' was consumed (n = members read so far). At the
  // closing '}' sets key_done_ and leaves the brace unconsumed.
  bool member_key(std::size_t n, std::string& key) {
    key_done_ = false;
    int d = peek_ws();
    if (d < 0) return syntax_eof("EOF while parsing an object");
    if (d == '}') {
      key_done_ = true;
      return true;
    }
    if (n > 0) {
      if (d != ',') return syntax_peek("expected `,` or `}`");
      eat();
      d = peek_ws();
      if (d < 0) return syntax_eof("EOF while parsing an object");
      if (d == '}') return syntax_peek("trailing comma");
    }
    if (d != '"') return syntax_peek("key must be a string");
    eat();
    return string(key);
  }

  bool colon() {
    const int d = peek_ws();
    if (d < 0) return syntax_eof("EOF while parsing an object");
    if (d != ':') return syntax_peek("expected `:`");
    eat();
    return true;
  }

  // A record: an object or an array of its fields, or null when `allow_null` (then present=false).
  bool record(const StructDesc& desc, void* object, bool allow_null, bool& present) {
    present = true;
    const int c = peek_ws();
    if (c == 'n' && allow_null) {
      eat();
      present = false;
      return ident("ull");
    }
    if (c == '{') return record_object(desc, object);
    if (c == '[') return record_array(desc, object);
    return invalid_type("struct " + std::string(desc.name));
  }

  // Members may come in any order, and their values are written straight into object as they are
  // read. A failure can therefore leave some fields filled.
  bool record_object(const StructDesc& desc, void* object) {
    if (!enter()) return false;
    eat();
    // One flag for each declared field, serving both the duplicate check and the missing-field
    // check at the end.
    std::vector<bool> seen(desc.fields.size(), false);
    std::string key;
    for (std::size_t n = 0;; ++n) {
      if (!member_key(n, key)) return false;
      if (key_done_) break;
      std::size_t idx = desc.fields.size();
      for (std::size_t f = 0; f < desc.fields.size(); ++f)
        if (desc.fields[f].name == key) idx = f;
      // Only declared names are checked for repeats; unknown ones may recur. The key is not on the
      // path yet, so the error names the enclosing record and stands right after the second key.
      if (idx < desc.fields.size() && seen[idx]) return data_here("duplicate field `" + key + "`");
      if (!colon()) return false;
      push_key(key);
      bool ok;
      if (idx < desc.fields.size()) {
        ok = desc.fields[idx].read(*this, object);
        seen[idx] = true;
      } else {
        // Unknown members are parsed in full and dropped, so their syntax and nesting depth are
        // still checked.
        Value skipped;
        ok = any(skipped);
      }
      pop();
      if (!ok) return false;
    }
    eat();
    leave();
    // Runs after the closing brace, since only then is it known which fields were absent. The
    // first missing one in declaration order is reported, and fields not marked required keep what
    // object already held.
    for (std::size_t f = 0; f < desc.fields.size(); ++f)
      if (desc.fields[f].required && !seen[f])
        return data_here("missing field `" + std::string(desc.fields[f].name) + "`");
    return true;
  }

  // Elements are matched to fields by position, in declaration order. The required flag plays no
  // part: the array must hold exactly one element for each field, so a nullable field needs an
  // explicit null.
  bool record_array(const StructDesc& desc, void* object) {
    if (!enter()) return false;
    eat();
    const std::size_t count = desc.fields.size();
    for (std::size_t n = 0; n < count; ++n) {
      int d = peek_ws();
      if (d < 0) return syntax_eof("EOF while parsing a list");
      if (d == ']') {
        // The bracket is consumed before reporting, so the position is after the array. One
        // element for a two-field struct gives length 1, expected 2 elements.
        eat();
        leave();
        return data_here("invalid length " + std::to_string(n) + ", expected struct " +
                         std::string(desc.name) + " with " + std::to_string(count) +
                         (count == 1 ? " element" : " elements"));
      }
      if (n > 0) {
        if (d != ',') return syntax_peek("expected `,` or `]`");
        eat();
        d = peek_ws();
        if (d < 0) return syntax_eof("EOF while parsing a list");
        if (d == ']') return syntax_peek("trailing comma");
      }
      push_index(n);
      const bool ok = desc.fields[n].read(*this, object);
      pop();
      if (!ok) return false;
    }
    const int d = peek_ws();
    if (d == ']') {
      eat();
      leave();
      return true;
    }
    if (d < 0) return syntax_peek("EOF while parsing a list");
    // With the fields filled, a comma means either a trailing comma or a surplus element; looking
    // past it tells which message fits.
    if (d == ',') {
      eat();
      if (peek_ws() == ']') return syntax_peek("trailing comma");
    }
    return syntax_peek("trailing characters");
  }

  // After the document's value: only white space may follow.
  bool end() {
    if (peek_ws() >= 0) return syntax_peek("trailing characters");
    return true;
  }

 private:
  // The decimal exponent of the leading digit of a number text (for telling overflow from underflow).
  static long long magnitude_exponent(std::string_view text) {
    std::size_t k = 0;
    if (k < text.size() && text[k] == '-') ++k;
    long long lead = 0;
    bool found = false;
    long long int_digits = 0;
    std::size_t j = k;
    for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
      if (!found && text[j] != '0') {
        found = true;
        lead = 0;
      }
      // Leading zeros are not counted, so the exponent of the first significant digit is the count
      // less one: 250 gives 2.
      if (found) ++int_digits;
    }
    if (found) {
      lead = int_digits - 1;
    } else if (j < text.size() && text[j] == '.') {
      long long zeros = 0;
      for (++j; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
        if (text[j] != '0') {
          found = true;
          break;
        }
        ++zeros;
      }
      lead = -(zeros + 1);
    }
    while (j < text.size() && text[j] != 'e' && text[j] != 'E') ++j;
    long long exp = 0;
    if (j < text.size()) {
      ++j;
      bool eneg = false;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) eneg = text[j++] == '-';
      for (; j < text.size(); ++j) {
        // Digits stop being added once the exponent reaches a billion, which keeps the sum from
        // overflowing and is still far outside the range of a double.
        if (exp < 1'000'000'000) exp = exp * 10 + (text[j] - '0');
      }
      if (eneg) exp = -exp;
    }
    return found ? lead + exp : -1;
  }

  // Reads exactly four hex digits, shifting the value left by four bits for each, so 00e9 gives
  // 0xE9. Too few bytes left is an end-of-input error even if one of them is not a hex digit.
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return syntax_eof("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return syntax_here("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Runs after the backslash and the u are consumed. A value outside the surrogate range is
  // encoded at once; a high surrogate must be followed directly by a second escape holding a low
  // one.
  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    if (i_ >= s_.size()) return syntax_eof("EOF while parsing a string");
    if (s_[i_++] != '\\') return syntax_here("unexpected end of hex escape");
    if (i_ >= s_.size()) return syntax_eof("EOF while parsing a string");
    if (s_[i_++] != 'u') return syntax_here("unexpected end of hex escape");
    std::uint32_t lo = 0;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    // Each half carries ten bits above 0x10000. For D83D and DE00 that is 0x10000 + 0xF400 + 0x200
    // = 0x1F600.
    push_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (lo - 0xDC00));
    return true;
  }

  // Keys are joined with dots and indexes are attached in brackets, as in items[2].name. At the
  // root the result is empty.
  std::string path_text() const {
    std::string out;
    for (const auto& seg : path_) {
      if (seg.is_index) {
        out += "[" + std::to_string(seg.index) + "]";
      } else {
        if (!out.empty()) out.push_back('.');
        out += seg.key;
      }
    }
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Remaining nesting budget, lowered by enter() and raised by leave().
  int depth_ = kDepthLimit;
  bool key_done_ = false;
  std::vector<Segment> path_;
};

std::expected<Value, Error> parse(std::string_view text) {
  Decoder d(text);
  Value v;
  // Dereferencing error relies on the rule that a false result comes with error set; a new failure
  // path that skips fail_at would break it.
  if (!d.any(v) || !d.end()) return std::unexpected(std::move(*d.error));
  return v;
}

namespace detail {

namespace {

bool read_string(Decoder& d, std::string& out) {
  if (d.peek_ws() != '"') return d.invalid_type("a string");
  d.eat();
  return d.string(out);
}

// Looks only at the first letter, so a misspelt word such as trux still goes to scalar() and gives
// a syntax error, not a type error.
bool read_bool(Decoder& d, bool& out) {
  Scalar v;
  const int c = d.peek_ws();
  if (c != 't' && c != 'f') return d.invalid_type("a boolean");
  if (!d.scalar(v)) return false;
  out = v.b;
  return true;
}

bool is_number_start(int c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// A number with a fraction or exponent is a wrong type even if whole, so 1.0 and -0 are refused as
// floating point, while 256 and -1 are wrong values.
bool read_u8(Decoder& d, std::uint8_t& out) {
  if (!is_number_start(d.peek_ws())) return d.invalid_type("u8");
  Scalar v;
  if (!d.number(v)) return false;
  if (v.kind == Scalar::Kind::Double) return d.invalid_type(v, "u8");
  // UInt has to be tested first, because v.i is still 0 for that kind and would pass the range
  // check.
  if (v.kind == Scalar::Kind::UInt || v.i < 0 || v.i > 255) return d.invalid_value(v, "u8");
  out = static_cast<std::uint8_t>(v.i);
  return true;
}

bool read_i64(Decoder& d, std::int64_t& out) {
  if (!is_number_start(d.peek_ws())) return d.invalid_type("i64");
  Scalar v;
  if (!d.number(v)) return false;
  if (v.kind == Scalar::Kind::Double) return d.invalid_type(v, "i64");
  // UInt holds only values above the int64 maximum, so no comparison is needed.
  if (v.kind == Scalar::Kind::UInt) return d.invalid_value(v, "i64");
  out = v.i;
  return true;
}

// Consumes a null and returns true in `was_null`, or leaves the reader where it is.
bool optional_null(Decoder& d, bool& was_null) {
  was_null = false;
  if (d.peek_ws() != 'n') return true;
  d.eat();
  was_null = true;
  return d.ident("ull");
}

template <class T, class Read>
bool read_optional(Decoder& d, std::optional<T>& out, Read read) {
  bool was_null;
  if (!optional_null(d, was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  T v{};
  if (!read(d, v)) return false;
  out = std::move(v);
  return true;
}

}  // namespace

bool read_value(Decoder& d, std::string& out) {
  return read_string(d, out);
}
bool read_value(Decoder& d, std::optional<std::string>& out) {
  return read_optional(d, out, read_string);
}
bool read_value(Decoder& d, bool& out) {
  return read_bool(d, out);
}
bool read_value(Decoder& d, std::optional<bool>& out) {
  return read_optional(d, out, read_bool);
}
bool read_value(Decoder& d, std::uint8_t& out) {
  return read_u8(d, out);
}
bool read_value(Decoder& d, std::optional<std::uint8_t>& out) {
  return read_optional(d, out, read_u8);
}
bool read_value(Decoder& d, std::int64_t& out) {
  return read_i64(d, out);
}
bool read_value(Decoder& d, std::optional<std::int64_t>& out) {
  return read_optional(d, out, read_i64);
}
bool read_value(Decoder& d, Value& out) {
  return d.any(out);
}

// Entry for records nested in a field: null is allowed here and reported through present, whereas
// decode_document refuses it for the whole document.
bool read_record(Decoder& d, const StructDesc& desc, void* object, bool& present) {
  return d.record(desc, object, true, present);
}

// Returns the error, or nothing on success. desc must describe the type behind object, because its
// field readers receive the untyped pointer. Trailing characters are found only after the record
// is filled, so object should be used only when no error is returned.
std::optional<Error> decode_document(std::string_view text, const StructDesc& desc, void* object) {
  Decoder d(text);
  bool present = true;
  if (!d.record(desc, object, false, present) || !d.end()) return std::move(d.error);
  return std::nullopt;
}

}  // namespace detail

}  // namespace qm::json
