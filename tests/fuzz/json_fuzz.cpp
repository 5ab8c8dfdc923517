// libFuzzer target: the JSON reader on arbitrary bytes, as a free value and as a nested record.
// A parsed value must write out and read back equal; an error must point inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace {

struct Options {
  std::optional<std::int64_t> max_reads;
  static const qm::json::StructDesc& json_schema() {
    static const qm::json::StructDesc d{"WriteOptions", {qm::json::field<&Options::max_reads>("max_reads")}};
    return d;
  }
};

struct Body {
  qm::json::Value data;
  std::optional<Options> options;
  std::optional<std::uint8_t> shares;
  std::optional<std::string> key;
  std::optional<bool> reset;
  static const qm::json::StructDesc& json_schema() {
    static const qm::json::StructDesc d{"Body",
                                        {qm::json::field<&Body::data>("data"), qm::json::field<&Body::options>("options"),
                                         qm::json::field<&Body::shares>("shares"), qm::json::field<&Body::key>("key"),
                                         qm::json::field<&Body::reset>("reset")}};
    return d;
  }
};

void check_position(const qm::json::Error& e, std::string_view text) {
  if (e.line < 1 || e.column > text.size() || e.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qm::json::parse(text);
  if (v) {
    const std::string compact = qm::json::write(*v);
    auto again = qm::json::parse(compact);
    if (!again || !(*again == *v)) std::abort();
    auto pretty = qm::json::parse(qm::json::write_pretty(*v));
    if (!pretty || !(*pretty == *v)) std::abort();
  } else {
    check_position(v.error(), text);
  }
  auto body = qm::json::decode<Body>(text);
  if (!body) check_position(body.error(), text);
  return 0;
}
