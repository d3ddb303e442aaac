#include "backend/answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/context.h"

namespace wayfern::backend {
namespace {

// The answer rules on exchanges written out by hand: no server, no network.
TEST(AnswerRules, Table) {
  const std::string wrapper = R"({"content_type":"","content":"\u003c\u003c"})";  // 44 bytes
  const std::string too_large = "backend: answer exceeds max size";
  struct Case {
    long status;
    std::string body;
    std::string content_type;
    AnswerForm form;
    size_t max;
    std::string want;  // the answer, or the error's text
    bool capped = false;  // the body is the beginning of a longer answer
  } cases[] = {
      // A blank body is "{}", in either form.
      {204, "", "", AnswerForm::kAsSent, SIZE_MAX, "{}"},
      {200, " \r\n\t", "application/json", AnswerForm::kCompact, SIZE_MAX, "{}"},
      // JSON as it came, or compacted into a frame's form.
      {200, " {\"a\": [1, 2]}\n", "application/json", AnswerForm::kAsSent, SIZE_MAX, " {\"a\": [1, 2]}\n"},
      {200, " {\"a\": [1, 2]}\n", "application/json", AnswerForm::kCompact, SIZE_MAX, R"({"a":[1,2]})"},
      {299, "[\"<&>\", \"\\u0041\"]", "", AnswerForm::kCompact, SIZE_MAX,
       R"(["\u003c\u0026\u003e","\u0041"])"},
      // Anything else is wrapped with its content type, escaped, invalid
      // UTF-8 replaced.
      {200, "ok", "text/plain", AnswerForm::kAsSent, SIZE_MAX,
       R"({"content_type":"text/plain","content":"ok"})"},
      {201, "<b>\"x\"</b>\n\xff", "text/html; charset=utf-8", AnswerForm::kCompact, SIZE_MAX,
       R"({"content_type":"text/html; charset=utf-8","content":"\u003cb\u003e\"x\"\u003c/b\u003e\n\ufffd"})"},
      {200, "{\"a\":", "application/json", AnswerForm::kAsSent, SIZE_MAX,
       R"({"content_type":"application/json","content":"{\"a\":"})"},
      // Outside 2xx: the status error, the body trimmed, whatever it holds.
      {404, "not found\n", "text/plain", AnswerForm::kAsSent, SIZE_MAX,
       "backend: POST /io/v1/ask -> 404: not found"},
      {500, "", "", AnswerForm::kCompact, SIZE_MAX, "backend: POST /io/v1/ask -> 500: "},
      {302, " {\"moved\": true} ", "application/json", AnswerForm::kCompact, SIZE_MAX,
       "backend: POST /io/v1/ask -> 302: {\"moved\": true}"},
      {199, "early", "", AnswerForm::kAsSent, SIZE_MAX, "backend: POST /io/v1/ask -> 199: early"},
      {300, "", "", AnswerForm::kAsSent, SIZE_MAX, "backend: POST /io/v1/ask -> 300: "},
      // The status error quotes the body up to one byte past the limit: too
      // long still for the caller, but no copy of all that arrived.
      {503, " busy \n", "", AnswerForm::kAsSent, 4, "backend: POST /io/v1/ask -> 503: busy"},
      {503, " busy \n", "", AnswerForm::kCompact, 3, "backend: POST /io/v1/ask -> 503: busy"},
      {500, std::string(1 << 20, 'e'), "", AnswerForm::kCompact, 10,
       "backend: POST /io/v1/ask -> 500: " + std::string(11, 'e')},
      // The limit: a wrapper that would pass it is not built; a JSON answer
      // is bounded only in its compact form.
      {200, "<<", "", AnswerForm::kAsSent, wrapper.size(), wrapper},
      {200, "<<", "", AnswerForm::kAsSent, wrapper.size() - 1, too_large},
      {200, "<<", "", AnswerForm::kCompact, wrapper.size() - 1, too_large},
      {200, std::string(1 << 20, '<'), "", AnswerForm::kAsSent, 1000, too_large},
      {200, "[\"<<\"]", "", AnswerForm::kAsSent, 3, "[\"<<\"]"},
      {200, "[\"<<\"]", "", AnswerForm::kCompact, 16, R"(["\u003c\u003c"])"},
      {200, "[\"<<\"]", "", AnswerForm::kCompact, 15, too_large},
      // A 2xx answer longer than the client reads: for a caller with a limit,
      // too large, whatever its beginning would pass for (white space, which
      // would be "{}", or a whole JSON text); without a limit, what was read.
      // A status error is one however long.
      {200, "  \n ", "application/json", AnswerForm::kCompact, 1000, too_large, true},
      {200, "{\"status\":\"ok\"}  ", "application/json", AnswerForm::kCompact, 1000, too_large, true},
      {200, "{\"status\":\"ok\"}  ", "application/json", AnswerForm::kAsSent, 1000, too_large, true},
      {200, "{\"status\":\"ok\"}", "application/json", AnswerForm::kCompact, SIZE_MAX, R"({"status":"ok"})",
       true},
      {500, "busy", "", AnswerForm::kCompact, 1000, "backend: POST /io/v1/ask -> 500: busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40) + " max " + std::to_string(c.max));
    Exchange e{.method = "POST",
               .path = "/io/v1/ask",
               .status = c.status,
               .content_type = c.content_type,
               .body = c.body,
               .body_capped = c.capped};
    e.headers_done = true;
    Result<std::string> got = ReadAnswer(std::move(e), c.form, c.max);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
    if (!got.ok()) {
      EXPECT_EQ(got.error().Is(ErrAnswerTooLarge()), c.want == too_large);
      EXPECT_FALSE(got.error().Unwrap()) << "a status error wraps nothing";
    }
  }
}

// A failed exchange is the request's until the answer's head is in, the
// body's after; the failure stays reachable, and no answer field counts.
TEST(AnswerRules, FailuresNameTheStepTheyEndedIn) {
  const Error cause = Error::New("Connection refused");
  struct Case {
    Error failure;
    bool headers_done;
    std::string want;
  } cases[] = {
      {cause, false, "backend: GET /x: Connection refused"},
      {cause, true, "backend: read body: Connection refused"},
      {ErrCanceled(), false, "backend: GET /x: " + ErrCanceled().message()},
      {ErrCanceled(), true, "backend: read body: " + ErrCanceled().message()},
  };
  for (const auto& c : cases) {
    Exchange e{.method = "GET", .path = "/x", .failure = c.failure, .headers_done = c.headers_done,
               .status = 200, .body = "{}"};
    Result<std::string> got = ReadAnswer(std::move(e), AnswerForm::kCompact, SIZE_MAX);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(c.failure)) << c.want;
  }
}

}  // namespace
}  // namespace wayfern::backend
