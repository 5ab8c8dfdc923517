// libFuzzer target: form/query decoding and path-value decoding on arbitrary bytes. Decoded pairs
// must be valid UTF-8 (invalid input is replaced, never passed through).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/form/form.hpp"

namespace {

// Walks the text one sequence at a time: the lead byte gives the length n, and each of the n - 1
// bytes after it must have the form 10xxxxxx. Empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Stray continuation bytes (80 to BF) and the leads C0, C1 and F5 to FF get length 0, which
    // means refused.
    std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // Must come before the inner loop, which reads up to s[i + n - 1]. For the two bytes E2 82, n
    // is 3 and 0 + 3 > 2, so the cut-off sequence is refused.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

struct Form {
  std::string name;
  std::string description;
  bool list = false;
  static const qm::form::FormDesc& form_schema() {
    static const qm::form::FormDesc d{{qm::form::text<&Form::name>("name", qm::form::kRequired),
                                       qm::form::text<&Form::description>("description", qm::form::kOptional),
                                       qm::form::boolean<&Form::list>("list")}};
    return d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : qm::form::decode_pairs(text))
    if (!valid_utf8(k) || !valid_utf8(v)) std::abort();
  // A refused path value is a normal outcome; only a decoded one is checked.
  if (auto p = qm::form::decode_path_value(text); p && !valid_utf8(*p)) std::abort();
  auto f = qm::form::decode<Form>(text);
  if (f && (!valid_utf8(f->name) || !valid_utf8(f->description))) std::abort();
  return 0;
}
