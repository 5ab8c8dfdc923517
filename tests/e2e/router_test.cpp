// Dispatch answers of the real server over HTTP/1.1 and HTTP/2: the root redirect, HEAD, 404, 405.
#include <gtest/gtest.h>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Sends sessionless requests over both plain protocols and compares status, headers and body. The
// answers checked are the redirect from the root, 404 for unknown paths and 405 for other methods;
// each must come with an empty body and no content type.
class RouterE2E : public SharedServerTest<RouterE2E> {};

TEST_P(RouterE2E, RootRedirectsToTheGuiForGetAndHead) {
  for (const char* method : {"GET", "HEAD"}) {
    auto r = call(method, "/");
    ASSERT_TRUE(r.ok()) << method << ": " << r.error;
    // The client reports HTTP/1.1 as 11 and HTTP/2 as 2, which proves that the parameter really
    // chose the protocol.
    EXPECT_EQ(r.http_version, GetParam() == Protocol::Http1 ? 11 : 2);
    EXPECT_EQ(r.status, 303) << method;
    EXPECT_EQ(r.header("location"), "/gui/") << method;
    EXPECT_EQ(r.body, "") << method;
    EXPECT_FALSE(r.has_header("content-type")) << method;
  }
}

TEST_P(RouterE2E, UnknownPathsAnswer404WithoutBodyOrType) {
  // Mostly near misses of real routes; %FF decodes to a byte that cannot occur in UTF-8.
  for (const char* path : {"/nope", "/gui/users/", "/v1/secret/data/", "//", "/%FF"}) {
    auto r = call("GET", path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error;
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_FALSE(r.has_header("content-type")) << path;
  }
}

TEST_P(RouterE2E, OtherMethodsAnswer405WithAllow) {
  for (const char* method : {"POST", "OPTIONS", "DELETE", "PUT"}) {
    auto r = call(method, "/");
    ASSERT_TRUE(r.ok()) << method << ": " << r.error;
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("allow"), "GET,HEAD") << method;
    EXPECT_EQ(r.body, "") << method;
    EXPECT_FALSE(r.has_header("content-type")) << method;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, RouterE2E, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
