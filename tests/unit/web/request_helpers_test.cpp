/*
 * Pins the exact text these web helpers produce, so a reordered cookie attribute or a changed
 * header name fails a test. The cookie builders return plain strings, and one such string is
 * passed to the redirect builder to show it arrives unchanged as a header value. The line splitter
 * is checked separately through a table of inputs and expected lists.
 */
#include "web/request_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::web {
namespace {

TEST(SessionCookie, ExactTexts) {
  // The second argument is a lifetime in hours, written out in seconds: 8 * 3600 = 28800.
  EXPECT_EQ(session_cookie_value("abc-_DEF", 8),
            "qm_session=abc-_DEF; HttpOnly; SameSite=Lax; Path=/; Max-Age=28800");
  EXPECT_EQ(session_cookie_value("t", 0), "qm_session=t; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
  // This is the largest hour count whose seconds still fit in 64 unsigned bits: times 3600 it
  // gives 18446744073709551600, while one hour more would wrap round to a small Max-Age.
  EXPECT_EQ(session_cookie_value("t", 5124095576030431ull),
            "qm_session=t; HttpOnly; SameSite=Lax; Path=/; Max-Age=18446744073709551600");
  EXPECT_EQ(clear_session_cookie(), "qm_session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
  // Under TLS both end with the Secure attribute; nothing else changes.
  EXPECT_EQ(session_cookie_value("t", 8, true),
            "qm_session=t; HttpOnly; SameSite=Lax; Path=/; Max-Age=28800; Secure");
  EXPECT_EQ(clear_session_cookie(true), "qm_session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0; Secure");
}

TEST(RedirectWithCookie, SeeOtherWithOneAppendedCookie) {
  auto r = redirect_with_cookie("/gui/", session_cookie_value("tok", 8));
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(r.body.empty());
  // ASSERT stops the test here on a wrong count, so the indexing below cannot run past the end.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "location");
  EXPECT_EQ(r.headers[0].value, "/gui/");
  EXPECT_EQ(r.headers[1].name, "set-cookie");
  EXPECT_EQ(r.headers[1].value, "qm_session=tok; HttpOnly; SameSite=Lax; Path=/; Max-Age=28800");

  // A value that cannot be a header (it could split the response) leaves the cookie out.
  for (std::string bad :
       {std::string("a\r\nSet-Cookie: x=1"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    // The explicit length 3 in the last value keeps its NUL byte; built from the bare literal, the
    // string would end at "a" and be accepted.
    auto refused = redirect_with_cookie("/gui/login", bad);
    EXPECT_EQ(refused.status, 303);
    ASSERT_EQ(refused.headers.size(), 1u);
    EXPECT_EQ(refused.headers[0].name, "location");
  }
  // Tab is the control character that a header value may contain, so the cookie stays and both
  // headers are present.
  EXPECT_EQ(redirect_with_cookie("/gui/login", "a\tb").headers.size(), 2u);
}

TEST(SplitLines, Table) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List lines;
  };
  // Lines are trimmed and then dropped if nothing is left, but duplicates and order are kept.
  // Trimming covers Unicode spaces as well as ASCII ones, as the row with U+3000 and U+00A0 shows.
  const Case cases[] = {
      {"a\r\n\n  b  \n", {"a", "b"}},
      {"  only one  ", {"only one"}},
      {"", {}},
      {"   ", {}},
      {"\n\r\n \t\n", {}},
      {"x\nx\n x ", {"x", "x", "x"}},
      {"10.0.0.0/8\r\n::1", {"10.0.0.0/8", "::1"}},
      {"a\rb", {"a\rb"}},  // a lone carriage return does not split
      {"\u3000secret/*\u00a0\n", {"secret/*"}},
      {" \xff \n\xc2\n", {"\xff", "\xc2"}},  // bytes that are not UTF-8 are kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qm::web
