#pragma once
// "application/x-www-form-urlencoded" decoding of query strings and form bodies, and the
// percent-decoding of path values. Reentrant.
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::form {

// Splits `input` at every "&" (empty pieces skipped), each piece at its first "=" (no "=": empty
// value); in key and value "+" becomes a space and "%" with two hex digits becomes that byte (any
// other "%" stays as it is); the bytes are then read as UTF-8, each invalid sequence becoming U+FFFD.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view input);

// Percent-decodes a raw path value ("+" stays "+"; a "%" without two hex digits stays as it is).
// nullopt when the decoded bytes are not valid UTF-8.
std::optional<std::string> decode_path_value(std::string_view raw);

// A decoding refusal: "missing field `password`", "duplicate field `username`",
// "list: provided string was not `true` or `false`".
struct Error {
  std::string message;
};

// ---- Records -------------------------------------------------------------------------------------
//
// A form or query type T declares its fields in order through a static schema:
//
//   struct ShareForm {
//     std::string key;
//     static const qm::form::FormDesc& form_schema();
//   };
//   const qm::form::FormDesc& ShareForm::form_schema() {
//     static const qm::form::FormDesc d{{qm::form::text<&ShareForm::key>("key", qm::form::kRequired)}};
//     return d;
//   }
//
// Text fields are required or become the empty text when absent; boolean fields accept exactly
// "true" or "false" and are false when absent. Unknown keys are ignored; a field's key given twice
// is "duplicate field"; after the last pair, the first required field absent is "missing field".

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

struct FieldDesc {
  std::string_view name;
  bool required = false;
  // Stores `value` into the record at `object`; the refusal message on failure.
  std::optional<std::string> (*store)(void* object, std::string&& value) = nullptr;
};

struct FormDesc {
  std::vector<FieldDesc> fields;
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using owner = C;
  using type = M;
};
std::optional<Error> decode_into(std::string_view input, const FormDesc& desc, void* object);
}  // namespace detail

// A text field: std::string member.
template <auto Member>
FieldDesc text(std::string_view name, bool required) {
  using Owner = typename detail::member_traits<decltype(Member)>::owner;
  FieldDesc f;
  f.name = name;
  f.required = required;
  f.store = [](void* object, std::string&& value) -> std::optional<std::string> {
    static_cast<Owner*>(object)->*Member = std::move(value);
    return std::nullopt;
  };
  return f;
}

// A boolean field: bool member, "true" or "false" exactly, false when absent.
template <auto Member>
FieldDesc boolean(std::string_view name) {
  using Owner = typename detail::member_traits<decltype(Member)>::owner;
  FieldDesc f;
  f.name = name;
  f.required = false;
  f.store = [](void* object, std::string&& value) -> std::optional<std::string> {
    if (value == "true") {
      static_cast<Owner*>(object)->*Member = true;
    } else if (value == "false") {
      static_cast<Owner*>(object)->*Member = false;
    } else {
      return std::string("provided string was not `true` or `false`");
    }
    return std::nullopt;
  };
  return f;
}

template <class T>
concept FormRecord = requires { { T::form_schema() } -> std::same_as<const FormDesc&>; };

// Decodes `input` (a query string or a form body) into a new T.
template <FormRecord T>
std::expected<T, Error> decode(std::string_view input) {
  T value{};
  if (auto err = detail::decode_into(input, T::form_schema(), &value)) return std::unexpected(std::move(*err));
  return value;
}

}  // namespace qm::form
