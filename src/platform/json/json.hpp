#pragma once
// JSON: a value type, a strict reader (into a free value or straight into declared records) and a
// compact and an indented writer.
//
// Reader: RFC 8259 text, white space = space, tab, line feed, carriage return. At most 127 arrays and
// objects nested inside one another. Integers from -9223372036854775808 to 18446744073709551615 stay
// integers; every other number is a double ("-0" too); a finite number beyond double range is
// "number out of range". Errors carry the message, the line (from 1) and column (bytes, from 0 at a
// line start) where reading stopped, and, for records, the field path.
//
// Writer: compact form without white space; object members in ascending byte order of their keys;
// strings escape `"`, `\`, \b \t \n \f \r and other controls as lower-case \u00xx, nothing else;
// doubles in the shortest text that reads back to the same value, always with a fraction or an
// exponent (100.0, 0.1, 1e21, 1e-7).
//
// Everything here is reentrant; values are plain data (no sharing between copies).
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

class Value;
using Array = std::vector<Value>;
// Members kept in ascending byte order of their keys; a key is held once.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::int64_t>(u)) {}
  Value(unsigned long u) { set_unsigned(u); }
  Value(unsigned long long u) { set_unsigned(u); }
  // A non-finite double becomes null: JSON has no spelling for it.
  Value(double d);
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  // Kind::Int for every integer in i64 range, Kind::UInt only above it.
  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Typed views: null when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const json::Array* as_array() const { return std::get_if<json::Array>(&v_); }
  json::Array* as_array() { return std::get_if<json::Array>(&v_); }
  const json::Object* as_object() const { return std::get_if<json::Object>(&v_); }
  json::Object* as_object() { return std::get_if<json::Object>(&v_); }
  // The integer when the value is an integer that fits.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number as a double.
  std::optional<double> as_double() const;
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }

  // Object member by key, or null when absent or not an object.
  const Value* find(std::string_view key) const;
  // Sets a member, replacing an earlier one; turns a non-object value into an empty object first.
  Value& set(std::string key, Value value);

  bool operator==(const Value& other) const = default;

 private:
  void set_unsigned(unsigned long long u);
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, json::Array, json::Object> v_;
};

// Compact text of `value`.
std::string write(const Value& value);
// Indented text: two spaces per level, one member or element per line, ": " after a key, an empty
// object as {} and an empty array as []; no trailing line feed.
std::string write_pretty(const Value& value);
// A JSON string literal (with its quotes) of `text`, escaped as described above. Invalid UTF-8 is
// copied through unchanged.
std::string quote(std::string_view text);
// The number form of a finite double (100.0, 0.1, 1e21, 1e-7, -0.0).
std::string format_double(double d);

// A reading error.
struct Error {
  enum class Category {
    Syntax,  // malformed text, early end, nesting too deep, trailing text, number out of range
    Data,    // well-formed text that does not fit the record
  };
  Category category = Category::Syntax;
  std::string path;     // "options.max_reads", "[1]", or empty
  std::string message;  // "missing field `data`", "trailing characters", ...
  std::size_t line = 1;
  std::size_t column = 0;

  // "[<path>: ]<message> at line <line> column <column>"
  std::string to_string() const;
};

// Parses one JSON value followed only by white space. A key given twice keeps its last value.
std::expected<Value, Error> parse(std::string_view text);

// A JSON array whose elements are all strings, as a list; none for any other text.
std::optional<std::vector<std::string>> parse_string_array(std::string_view text);

// `items` as a JSON array of strings, in the same order.
Value string_array(const std::vector<std::string>& items);

// ---- Records -------------------------------------------------------------------------------------
//
// A record type T declares its fields once, in order, through a static schema:
//
//   struct LoginBody {
//     std::string role_id;
//     std::string secret_id;
//     static const qm::json::StructDesc& json_schema();
//   };
//   const qm::json::StructDesc& LoginBody::json_schema() {
//     static const qm::json::StructDesc d{"LoginBody", {qm::json::field<&LoginBody::role_id>("role_id"),
//                                                      qm::json::field<&LoginBody::secret_id>("secret_id")}};
//     return d;
//   }
//
// Field kinds and what they expect: std::string ("a string"), bool ("a boolean"), std::uint8_t ("u8"),
// std::int64_t ("i64"), json::Value (anything, null included), and std::optional of each of these
// or of another record type. A std::optional field is optional (absent or null = nullopt); every
// other field is required.
//
// Decoding: the top-level value must be an object (members by exact key; unknown members skipped
// after a syntax check; "duplicate field", then "missing field" of the first required field absent)
// or an array (elements fill the fields in order; too few: "invalid length"; too many: syntax error).
// Errors inside a field's value carry the field path; errors of the record as a whole carry none.

class Decoder;  // reading state, defined in the implementation

struct FieldDesc {
  std::string_view name;
  bool required = true;
  // Reads the field's value at the reader's position into the record at `object`. False: the
  // error is recorded in the decoder.
  bool (*read)(Decoder& decoder, void* object) = nullptr;
};

struct StructDesc {
  std::string_view name;  // "LoginBody": expected as "struct LoginBody"
  std::vector<FieldDesc> fields;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using owner = C;
  using type = M;
};

template <class T>
concept Record = requires { { T::json_schema() } -> std::same_as<const StructDesc&>; };

bool read_value(Decoder& d, std::string& out);
bool read_value(Decoder& d, std::optional<std::string>& out);
bool read_value(Decoder& d, bool& out);
bool read_value(Decoder& d, std::optional<bool>& out);
bool read_value(Decoder& d, std::uint8_t& out);
bool read_value(Decoder& d, std::optional<std::uint8_t>& out);
bool read_value(Decoder& d, std::int64_t& out);
bool read_value(Decoder& d, std::optional<std::int64_t>& out);
bool read_value(Decoder& d, Value& out);
// Reads a nested record; `present` is false when the value was null.
bool read_record(Decoder& d, const StructDesc& desc, void* object, bool& present);

template <Record T>
bool read_value(Decoder& d, std::optional<T>& out) {
  out.emplace();
  bool present = false;
  if (!read_record(d, T::json_schema(), &*out, present)) return false;
  if (!present) out.reset();
  return true;
}

// Decodes a whole document into the record at `object`; the error, or nullopt on success.
std::optional<Error> decode_document(std::string_view text, const StructDesc& desc, void* object);

}  // namespace detail

// The field descriptor of data member `Member` under the JSON key `name`.
template <auto Member>
FieldDesc field(std::string_view name) {
  using traits = detail::member_traits<decltype(Member)>;
  using Owner = typename traits::owner;
  using M = typename traits::type;
  FieldDesc f;
  f.name = name;
  f.required = !detail::is_optional<M>::value;
  f.read = [](Decoder& d, void* object) { return detail::read_value(d, static_cast<Owner*>(object)->*Member); };
  return f;
}

// Decodes `text` into a new T (see Records above).
template <detail::Record T>
std::expected<T, Error> decode(std::string_view text) {
  T value{};
  if (auto err = detail::decode_document(text, T::json_schema(), &value)) return std::unexpected(std::move(*err));
  return value;
}

}  // namespace qm::json
