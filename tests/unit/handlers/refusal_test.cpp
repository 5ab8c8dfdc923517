/*
 * Checks how guard refusals become responses: SignIn gives a 303 redirect to the login page with
 * no body, and MasterOnly gives a 403 page that shows the user name.
 */
#include "web/handlers/refusal.hpp"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

TEST(RefusalResponse, SignInRedirectsAndMasterOnlyIsTheAccessDeniedPage) {
  auto sign_in = refusal_response({auth::GuardRefusal::Kind::SignIn, ""});
  EXPECT_EQ(sign_in.status, 303);
  ASSERT_EQ(sign_in.headers.size(), 1u);
  EXPECT_EQ(sign_in.headers[0].name, "location");
  EXPECT_EQ(sign_in.headers[0].value, "/gui/login");
  EXPECT_TRUE(sign_in.body.empty());

  // The markup in this name must reach the page escaped.
  auto denied = refusal_response({auth::GuardRefusal::Kind::MasterOnly, "al<i>ce"});
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("Access denied"), std::string::npos);
  EXPECT_NE(denied.body.find("Only the master user can perform this action."), std::string::npos);
  EXPECT_NE(denied.body.find("al&lt;i&gt;ce"), std::string::npos);
  // The escaped form could appear beside a raw one, so the raw form is ruled out separately.
  EXPECT_EQ(denied.body.find("al<i>ce"), std::string::npos);
}

}  // namespace
}  // namespace qm::web
