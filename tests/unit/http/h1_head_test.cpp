// The HTTP/1.x response head written by the codec against the bytes Beast's serializer writes for
// the same response: status lines with and without a known reason phrase, the framing fields the
// codec drops, fields of one name apart, blanks around values, HTTP/1.0 and 1.1 persistence, HEAD
// and the bodyless statuses.
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/detail/h1_head.hpp"
#include "platform/http/detail/text.hpp"

namespace qm::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// How the codec built its responses on Beast's message type, and what Beast wrote for them.
std::string beast_bytes(Response r, unsigned version, bool keep_alive, bool head) {
  // Built by value: `r` is a copy, so its body can be moved into the Beast message while the
  // caller's response stays whole.
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (auto& h : r.headers) {
    std::string lower = to_lower(h.name);
    // These three are derived below from the body size and `keep_alive`, so a value given by the
    // handler must not get through. The comparison is on the lower-cased name, which is why
    // `CONNECTION` is caught too.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
    // `insert` keeps repeated names where `set` would replace them, and Beast puts a repeat right
    // after the last field of that name. Fields a=1, b=2, A=3 therefore come out as a, A, b.
    res.insert(h.name, h.value);
  }
  // Informational statuses and 204 get neither a Content-Length nor a body.
  bool no_content = (r.status >= 100 && r.status < 200) || r.status == 204;
  if (!no_content) {
    res.set(bhttp::field::content_length, std::to_string(r.body.size()));
    // The length is set before the body is moved away and stays even when the body is held back:
    // "twelve bytes" with `omit_body` gives Content-Length 12 and nothing after the head.
    if (!r.omit_body && !head) res.body() = std::move(r.body);
  }
  // Must follow `version()`, because Beast writes a Connection field only where the choice differs
  // from that version's default: `close` at 1.1, `keep-alive` at 1.0.
  res.keep_alive(keep_alive);
  std::ostringstream os;
  os << res;
  return os.str();
}

// What the codec writes now: the head, then the body unless the response or the request has none.
std::string our_bytes(const Response& r, unsigned version, bool keep_alive, bool head) {
  std::string out = "leftover";  // appended to, never replaced
  append_response_head(out, r, version, keep_alive);
  if (!is_bodyless_status(r.status) && !r.omit_body && !head) out += r.body;
  // Drops the 8 characters of "leftover". Had the head replaced them instead, real bytes would be
  // cut off here and the comparison would fail.
  return out.substr(8);
}

// Rows may stop after `body`; the defaults then mean HTTP/1.1, kept alive, with the body sent.
// `head` stands for the request's method and `omit_body` for a flag on the response, and either
// one suppresses the body.
struct Case {
  const char* what;
  int status;
  std::vector<Header> headers;
  std::string body;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  bool omit_body = false;
};

TEST(H1Head, SameBytesAsBeast) {
  const std::vector<Header> location{{"location", "/gui/"}};
  const std::vector<Case> cases = {
      {"redirect, empty body", 303, location, ""},
      {"ok with body", 200, {{"content-type", "application/json"}}, R"({"a":1})"},
      {"close at 1.1", 200, {{"content-type", "text/plain"}}, "bye", 11, false},
      {"1.0 keep-alive", 200, {{"content-type", "text/plain"}}, "hi", 10, true},
      {"1.0 close", 404, {}, "", 10, false},
      {"HEAD request", 200, {{"content-type", "text/html"}}, "<html></html>", 11, true, true},
      {"HEAD by the router", 200, {}, "twelve bytes", 11, true, false, true},
      {"HEAD at 1.0, close", 200, {}, "abc", 10, false, true},
      {"204", 204, {{"x-a", "b"}}, "", 11, true},
      {"204 closing", 204, {}, "", 11, false},
      {"204 at 1.0 keep-alive", 204, {}, "", 10, true},
      {"100", 100, {}, "", 11, true},
      {"199", 199, {}, "", 11, true},
      {"unknown status", 299, {}, "x", 11, true},
      {"unknown status below 100", 42, {}, "", 11, true},
      {"status 999", 999, {}, "", 11, true},
      {"many reasons", 451, {}, "no", 11, true},
      {"418", 418, {}, "", 11, true},
      {"503 closing", 503, {{"retry-after", "1"}}, "later", 11, false},
      {"framing fields dropped",
       200,
       {{"Content-Length", "99"}, {"x-a", "1"}, {"transfer-encoding", "chunked"}, {"CONNECTION", "keep-alive"}},
       "body",
       11,
       true},
      {"connection field dropped at 1.0", 200, {{"connection", "close"}}, "", 10, true},
      {"names as given", 200, {{"X-Custom-Thing", "v"}, {"cache-control", "no-store"}}, ""},
      {"one name apart",
       200,
       {{"set-cookie", "a=1"}, {"x-b", "2"}, {"Set-Cookie", "c=3"}, {"x-d", "4"}, {"set-cookie", "e=5"}},
       ""},
      {"two groups interleaved", 200, {{"a", "1"}, {"b", "2"}, {"A", "3"}, {"B", "4"}, {"a", "5"}}, ""},
      {"blanks around values", 200, {{"x-a", "  padded \t"}, {"x-b", " \t "}, {"x-c", ""}}, ""},
      {"inner blanks kept", 200, {{"x-a", "a  b\tc"}}, ""},
      {"large body", 200, {}, std::string(70000, 'z')},
      {"other version digits", 200, {}, "", 12, true},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.headers = c.headers;
    r.body = c.body;
    r.omit_body = c.omit_body;
    // Argument order does not matter: `our_bytes` only reads `r`, and `beast_bytes` works on its
    // own copy. A mismatch is reported under the row's name and the loop goes on.
    EXPECT_EQ(our_bytes(r, c.version, c.keep_alive, c.head), beast_bytes(r, c.version, c.keep_alive, c.head))
        << c.what;
  }
}

TEST(H1Head, RefusesWhatBeastRefused) {
  Response big_status;
  big_status.status = 1000;
  // Shared by all four calls; only the exception type is checked, not what a failed call leaves in
  // it.
  std::string out;
  EXPECT_THROW(append_response_head(out, big_status, 11, true), std::invalid_argument);
  Response negative;
  negative.status = -1;
  EXPECT_THROW(append_response_head(out, negative, 11, true), std::invalid_argument);
  // An oversized field raises `length_error`, unlike a bad status, and value and name are tried
  // separately so that each check is exercised alone.
  Response long_value;
  long_value.set_header("x-a", std::string(70000, 'v'));
  EXPECT_THROW(append_response_head(out, long_value, 11, true), std::length_error);
  Response long_name;
  long_name.set_header(std::string(70000, 'n'), "v");
  EXPECT_THROW(append_response_head(out, long_name, 11, true), std::length_error);
}

}  // namespace
}  // namespace qm::http::detail
