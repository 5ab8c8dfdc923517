// The four site-icon routes of the real binary, over each protocol: bytes, type and cache header.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// CRC-32 of a whole answer body; pins the icon bytes without linking the server's code.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

constexpr std::string_view kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#238636\"/>"
    "<circle cx=\"16\" cy=\"13\" r=\"5\" fill=\"#ffffff\"/>"
    "<path d=\"M13.4 13h5.2l1 11h-7.2z\" fill=\"#ffffff\"/></svg>";

struct Icon {
  const char* path;
  const char* content_type;
  std::size_t size;
  std::uint32_t crc;
};

const Icon kIcons[] = {
    {"/favicon.ico", "image/x-icon", 4286, 0x599027bau},
    {"/favicon.svg", "image/svg+xml", 214, 0},  // compared as text below
    {"/apple-touch-icon.png", "image/png", 129853, 0x906fa648u},
    {"/apple-touch-icon-precomposed.png", "image/png", 129853, 0x906fa648u},
};

class IconRoutes : public SharedServerTest<IconRoutes> {};

TEST_P(IconRoutes, AnswerTheImagesWithTypeAndCacheHeader) {
  ASSERT_NE(server_, nullptr);
  for (const auto& icon : kIcons) {
    SCOPED_TRACE(icon.path);
    for (int round = 0; round < 2; ++round) {  // the cached image answers the same bytes again
      auto r = get(server_->url(icon.path), GetParam());
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.http_version, GetParam() == Protocol::Http2Prior ? 2 : 11);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.count("content-type"), 1u);
      EXPECT_EQ(r.header("content-type"), icon.content_type);
      EXPECT_EQ(r.headers.count("cache-control"), 1u);
      EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
      EXPECT_FALSE(r.has_header("set-cookie"));
      if (r.has_header("content-length")) {
        EXPECT_EQ(r.header("content-length"), std::to_string(icon.size));
      }
      ASSERT_EQ(r.body.size(), icon.size);
      if (icon.crc == 0) {
        EXPECT_EQ(r.body, kSvg);
      } else {
        EXPECT_EQ(crc32_of(r.body), icon.crc);
      }
    }
  }
}

TEST_P(IconRoutes, HeadSendsTheHeadersWithoutTheImage) {
  ASSERT_NE(server_, nullptr);
  auto r = call("HEAD", "/apple-touch-icon.png");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("content-length"), "129853");
  EXPECT_TRUE(r.body.empty());
}

TEST_P(IconRoutes, OtherMethodsAreRefusedByTheRouter) {
  ASSERT_NE(server_, nullptr);
  for (const char* method : {"POST", "DELETE", "OPTIONS"}) {
    auto r = call(method, "/favicon.ico");
    ASSERT_TRUE(r.ok()) << method << ": " << r.error;
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("allow"), "GET,HEAD") << method;
    EXPECT_TRUE(r.body.empty()) << method;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, IconRoutes, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
