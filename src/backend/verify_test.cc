/*
 * Signs one request, then runs VerifyRequest for each case on a fresh copy with that case's change
 * to the parts, the headers or the clock. The whole error message is compared, so a case also pins
 * down which check refuses the request.
 */
#include "backend/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "backend/signer.h"
#include "support/test_keys.h"

namespace wayfern::backend {
namespace {

using namespace test;

TEST(VerifyRequest, RejectsEachFault) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex)));
  // The same seed with its first byte set to "x" gives a well-formed key that did not sign the
  // request.
  Signer other = FixedClockSigner(KeyOf(FromHex(kSeedHex).replace(0, 1, "x")));
  struct Request {
    std::string method = "POST", path = "/v1/ask";
    std::optional<std::string> body = "{}";
    HeaderMap headers;
    // The verifier's clock. The skew cases move this and not the header, since at the edge of 30
    // seconds the signature must still verify.
    int64_t now = kNow;
  };
  const HeaderMap good = sign({"POST", "/v1/ask", "{}"});
  // Each malformed value stops at a chosen check: "AAAA" decodes to 3 bytes where a key has 32,
  // and a signature cut to 80 characters gives 60 bytes where 64 are due. The timestamp 1700000001
  // passes the skew check, so it is the signature that fails.
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    // Empty when the request must be accepted, as message() is for no error.
    std::string want;
  } cases[] = {
      {"unchanged", [](Request&) {}, ""},
      {"at the edge of the skew", [](Request& r) { r.now += 30; }, ""},
      {"no caller", [](Request& r) { r.headers.erase("X-Orvel-Caller"); }, "missing X-Orvel-Caller header"},
      {"no timestamp", [](Request& r) { r.headers.erase("X-Orvel-Timestamp"); },
       "missing X-Orvel-Timestamp header"},
      {"no signature", [](Request& r) { r.headers.erase("X-Orvel-Signature"); },
       "missing X-Orvel-Signature header"},
      {"repeated caller", [](Request& r) { AddHeaderLine(r.headers, "x-orvel-caller", r.headers["X-Orvel-Caller"]); },
       "repeated X-Orvel-Caller header"},
      {"repeated signature, then no caller",
       [](Request& r) {
         // The missing caller is still what gets reported, because VerifyRequest looks up all
         // three headers before it searches any for a comma.
         AddHeaderLine(r.headers, "X-Orvel-Signature", "x");
         r.headers.erase("X-Orvel-Caller");
       },
       "missing X-Orvel-Caller header"},
      {"padded caller", [](Request& r) { r.headers["X-Orvel-Caller"] += "="; }, "bad X-Orvel-Caller header"},
      {"short caller", [](Request& r) { r.headers["X-Orvel-Caller"] = "AAAA"; }, "bad X-Orvel-Caller header"},
      {"leading zero", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "01700000000"; },
       "bad X-Orvel-Timestamp header"},
      {"not decimal", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "17e8"; },
       "bad X-Orvel-Timestamp header"},
      {"signed", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "-0"; }, "bad X-Orvel-Timestamp header"},
      {"too late", [](Request& r) { r.now += 31; }, "stale timestamp"},
      {"too early", [](Request& r) { r.now -= 31; }, "stale timestamp"},
      {"short signature", [](Request& r) { r.headers["X-Orvel-Signature"].resize(80); },
       "bad X-Orvel-Signature header"},
      {"other timestamp", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "1700000001"; }, "bad signature"},
      {"other method", [](Request& r) { r.method = "GET"; }, "bad signature"},
      {"other path", [](Request& r) { r.path = "/v1/outcomes"; }, "bad signature"},
      {"no body", [](Request& r) { r.body.reset(); }, "bad signature"},
      {"other body", [](Request& r) { r.body = "{ }"; }, "bad signature"},
      {"other caller",
       [&](Request& r) { r.headers["X-Orvel-Caller"] = other({"POST", "/v1/ask", "{}"})["X-Orvel-Caller"]; },
       "bad signature"},
  };
  for (const auto& c : cases) {
    Request r;
    r.headers = good;
    c.change(r);
    std::optional<std::string_view> body;
    // This is a view into r.body, so r has to live until the call returns. Without a body the
    // optional stays unset.
    if (r.body) body = *r.body;
    EXPECT_EQ(VerifyRequest({r.method, r.path, body}, r.headers, r.now, 30).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wayfern::backend
