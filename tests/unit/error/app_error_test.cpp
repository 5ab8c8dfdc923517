/*
 * Pins how an AppError becomes an HTTP answer and how it reads as display text. The two differ for
 * internal errors: the response body says only "internal error", while error_display keeps the
 * detail.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  qm::AppError error;
  int status;
  std::string body;
};

TEST(AppError, AnswersStatusJsonBodyAndOnlyContentType) {
  const Case cases[] = {
      {qm::AppError::bad_request("secret_threshold must be between 1 and secret_shares"), 400,
       R"({"errors":["secret_threshold must be between 1 and secret_shares"]})"},
      {qm::AppError::bad_request(""), 400, R"({"errors":[""]})"},
      {qm::AppError::bad_request("say \"hi\"\nnow\\ \x01 ü"), 400,
       "{\"errors\":[\"say \\\"hi\\\"\\nnow\\\\ \\u0001 \xc3\xbc\"]}"},
      {qm::AppError::permission_denied(), 403, R"({"errors":["permission denied"]})"},
      {qm::AppError::not_found(), 404, R"({"errors":["not found"]})"},
      {qm::AppError::sealed(), 503, R"({"errors":["Quillmere is sealed"]})"},
      {qm::AppError::not_initialized(), 503, R"({"errors":["Quillmere is not initialized"]})"},
      {qm::AppError::internal("corrupt token nonce"), 500, R"({"errors":["internal error"]})"},
  };
  for (const auto& c : cases) {
    auto r = qm::error_into_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // The exact count rules out extra headers and must hold before element 0 is read.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "content-type");
    EXPECT_EQ(r.headers[0].value, "application/json");
  }
}

TEST(AppError, DisplayTextsAndDatabaseConversion) {
  EXPECT_EQ(qm::error_display(qm::AppError::internal("x")), "internal error: x");
  EXPECT_EQ(qm::error_display(qm::AppError::bad_request("m")), "m");
  // The database text is kept whole in the error value, where error_display can show it.
  auto e = qm::db_error_to_internal(qm::db::DbError("UNIQUE constraint failed: users.username"));
  EXPECT_EQ(e.kind, qm::AppError::Kind::Internal);
  EXPECT_EQ(e.text, "UNIQUE constraint failed: users.username");
}

}  // namespace
