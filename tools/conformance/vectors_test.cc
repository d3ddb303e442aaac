/*
 * Holds the checked-in vectors file to the generator, the checker, the manual page and the local
 * broker, which must agree on the same bytes. CheckedIn supplies the text to the tests that need
 * it. The checker is tested from the other side as well: Changed edits one member in the text, and
 * CheckVectors must then report the expected fault. These edits search for the exact spacing and
 * member order that WriteVector produces, so a new layout there has to be followed here.
 */
#include "conformance/vectors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>

#include "backend/headers.h"
#include "base/base64.h"
#include "base/file.h"
#include "devbroker/broker.h"
#include "json/json.h"
#include "support/json_lookup.h"
#include "support/test_keys.h"

namespace wayfern::conformance {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the caller goes on with an empty text.
std::string CheckedIn() {
  Result<std::string> text = ReadFile(WAYFERN_VECTORS_PATH);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "";
}

// No faults give an empty string, so a failed comparison with "" prints the faults themselves.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(Vectors, CheckedInFileHoldsAndIsTheGeneratorsOutput) {
  const std::string text = CheckedIn();
  EXPECT_EQ(Joined(CheckVectors(text)), "");
  // A file out of step with the cases: cmake --build --preset debug --target vectors
  EXPECT_TRUE(text == VectorsJSON()) << "conformance/vectors.json is not what wayfern-sigcheck --print-vectors writes";
  std::vector<std::string_view> vectors = test::Elements(test::Get(text, "vectors"));
  size_t valid = 0;
  for (std::string_view v : vectors) valid += test::At(v, "valid") == "true";
  // Lower bounds rather than exact counts: cases can be added freely, but a file that lost many of
  // them fails.
  EXPECT_GE(valid, 10u);
  EXPECT_GE(vectors.size() - valid, 20u);
}

// The worked example of wayfern-signing(7) is the vector "ask".
TEST(Vectors, ManualPageExampleIsTheAskVector) {
  Result<std::string> page = ReadFile(WAYFERN_SIGNING_PAGE);
  ASSERT_TRUE(page.ok()) << page.error().message();
  const std::string text = CheckedIn();
  // Relies on "ask" being the first vector, which the next line confirms. The view points into
  // text, so text has to stay a named variable.
  std::string_view ask = test::Elements(test::Get(text, "vectors"))[0];
  ASSERT_EQ(test::Str(ask, "name"), "ask");
  for (const char* path : {"signed.headers.X-Orvel-Signature", "signed.body_sha256", "key.caller"}) {
    EXPECT_NE(page->find(test::Str(ask, path)), std::string::npos) << path;
  }
  std::string lines = test::Str(ask, "signed.string_to_sign");
  // The markers are part of the search, so the page must show the string to sign as a whole
  // unfilled block with nothing before or after it.
  EXPECT_NE(page->find(".nf\n" + lines + "\n.fi\n"), std::string::npos) << lines;
}

TEST(Vectors, KeysAreTheTestKeys) {
  EXPECT_EQ(TestKey().seed(), test::FromHex(test::kSeedHex));
  EXPECT_EQ(CallerOf(TestKey()), test::kCaller);
  EXPECT_EQ(OtherTestKey().public_key(), test::FromHex(test::kOtherPublicHex));
}

// The local broker, from its HTTP layer's decoding of the target on, takes
// each valid vector and refuses each invalid one with its reason.
TEST(Vectors, LocalBrokerAgrees) {
  const std::string text = CheckedIn();
  // An empty catalog is enough, since Refuse is the one call made on the broker.
  devbroker::Broker broker(devbroker::Catalog{}, devbroker::Options{});
  for (std::string_view v : test::Elements(test::Get(text, "vectors"))) {
    const std::string name = test::Str(v, "name");
    devbroker::IncomingRequest req;
    req.method = test::Str(v, "request.method");
    std::string target = test::Str(v, "request.target");
    // The query is cut off before decoding; without a "?" find gives npos and the whole target
    // stays. The false leaves a plus sign in the path as it is instead of making it a space.
    req.path = httplib::detail::decode_url(target.substr(0, target.find('?')), false);
    std::string body = test::Str(v, "request.body");
    ASSERT_TRUE(base64::Decode(body, base64::Padding::kPadded, &req.body)) << name;
    for (std::string_view line : test::Elements(test::Get(v, "request.headers"))) {
      std::vector<std::string_view> pair = test::Elements(line);
      ASSERT_EQ(pair.size(), 2u) << name;
      backend::AddHeaderLine(req.headers, json::DecodeString(pair[0]), json::DecodeString(pair[1]));
    }
    // The time is the vector's own, so old timestamps still count as fresh. The vector's max_skew
    // is not passed on; the broker goes by its own.
    std::optional<devbroker::Answer> refused = broker.Refuse(req, std::stoll(test::At(v, "verifier.now")));
    if (test::At(v, "valid") == "true") {
      EXPECT_EQ(req.path, test::Str(v, "signed.path")) << name;
      // The message is evaluated when the expectation fails, and then refused holds a value.
      EXPECT_FALSE(refused) << name << ": " << refused->body;
    } else {
      // ASSERT, because the lines below dereference refused.
      ASSERT_TRUE(refused) << name;
      EXPECT_EQ(refused->status, 401) << name;
      EXPECT_EQ(test::Str(refused->body, "message"), test::Str(v, "reason")) << name;
    }
  }
}

// `text` with the value of `member` in vector `name` changed by `edit`; the
// member is the first one of that name after the vector's name.
std::string Changed(std::string text, const std::string& name, const std::string& member,
                    const std::function<void(std::string&)>& edit) {
  // Which member is hit follows from the file's order: "body" is request.body, as it comes before
  // signed.body. The opening quote in the search keeps "path" from matching call_path, and the
  // colon keeps a signature header from matching its line in request.headers, where a comma
  // follows the name.
  size_t at = text.find("\"name\": \"" + name + "\"");
  at = text.find("\"" + member + "\": ", at);
  EXPECT_NE(at, std::string::npos) << name << " " << member;
  // The 4 stands for two quotes, the colon and the space: for "now" the value begins 7 characters
  // on.
  size_t begin = at + member.size() + 4;
  size_t end = begin;
  if (text[begin] == '"') {
    // One past the closing quote. A quote with a backslash before it belongs to the value, so the
    // loop moves on to the next.
    end = text.find('"', begin + 1) + 1;
    while (text[end - 2] == '\\') end = text.find('"', end) + 1;
  } else {
    // A number, true, false or null ends at the first comma, brace or newline.
    end = text.find_first_of(",}\n", begin);
  }
  std::string value = text.substr(begin, end - begin);
  edit(value);
  return text.replace(begin, end - begin, value);
}

// Keeps the length and the quotes and is sure to change the value: an A becomes B, anything else
// A. The middle is used because the last character of base64 may carry bits that do not count.
void FlipChar(std::string& quoted) { quoted[quoted.size() / 2] = quoted[quoted.size() / 2] == 'A' ? 'B' : 'A'; }

TEST(Vectors, ChangedVectorFailsTheCheck) {
  const std::string text = CheckedIn();
  // The body that body-changed-one-byte signed, which it does not send.
  std::string signed_body;
  // Sending the body that was signed should make this invalid vector acceptable, and the check
  // must notice that. The quotes are added because edits work on raw JSON text.
  for (std::string_view v : test::Elements(test::Get(text, "vectors"))) {
    if (test::Str(v, "name") == "body-changed-one-byte") signed_body = "\"" + test::Str(v, "signed.body") + "\"";
  }
  // Hides the Case of cases.h within this test. An edit may return any JSON text, so one edit of
  // "valid" can also bring in the "reason" that an invalid vector needs.
  struct Case {
    std::string name, member;
    std::function<void(std::string&)> edit;
    std::string fault;  // the start of a line the check must report
  } cases[] = {
      {"ask", "X-Orvel-Signature", FlipChar, "\"ask\": signed.headers.X-Orvel-Signature is not the Signer's"},
      {"ask", "timestamp", [](std::string& v) { v = "\"1700000001\""; },
       "\"ask\": signed.headers.X-Orvel-Signature is not the Signer's"},
      {"large-body", "body_sha256", FlipChar, "\"large-body\": signed.body_sha256 is not the body's"},
      {"no-body", "string_to_sign", [](std::string& v) { v.insert(v.size() - 1, "\\n"); },
       "\"no-body\": signed.string_to_sign is not built"},
      {"non-ascii-path", "path", [](std::string& v) { v = "\"/io.orvel.wayfern/v1/caf%C3%A9/%E2%9C%93\""; },
       "\"non-ascii-path\": signed.path is not the decoded path the app signs"},
      {"query-not-signed", "target", [](std::string& v) { v.insert(v.size() - 1, "&x=1"); },
       "\"query-not-signed\": request.target is not the app's"},
      {"ask", "caller", FlipChar, "\"ask\": key.caller is not the seed's caller value"},
      {"body-changed-one-byte", "reason", [](std::string& v) { v = "\"stale timestamp\""; },
       "\"body-changed-one-byte\": the verifier's verdict is \"bad signature\", not the reason"},
      {"body-changed-one-byte", "body", [&](std::string& v) { v = signed_body; },
       "\"body-changed-one-byte\": the verifier's verdict is acceptance"},
      {"ask", "valid", [](std::string& v) { v = "false, \"reason\": \"bad signature\""; },
       "\"ask\": the verifier's verdict is acceptance"},
      {"timestamp-stale", "now", [](std::string& v) { v = "1699996400"; },
       "\"timestamp-stale\": the verifier's verdict is acceptance"},
      {"repeated-caller", "name", [](std::string& v) { v = "\"ask\""; }, "the name \"ask\" is taken twice"},
  };
  for (const Case& c : cases) {
    std::string changed = Changed(text, c.name, c.member, c.edit);
    // Guards against an edit that changes nothing, where the checker would rightly stay silent and
    // the next expectation would mislead.
    ASSERT_TRUE(changed != text) << c.name << " " << c.member;
    std::string faults = Joined(CheckVectors(changed));
    // Looks for the fault among others, since one change can cause several: a new timestamp for
    // "ask" also breaks string_to_sign.
    EXPECT_NE(faults.find(c.fault), std::string::npos) << c.name << " " << c.member << ":\n" << faults;
  }
}

TEST(Vectors, MalformedFileIsReported) {
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"[]", "the file: it is not an object\n"},
      {"{\"vectors\": []}", "the file: vectors is not an array of vectors\n"},
      {"{\"vectors\": [{\"name\": \"x\"}]}", "\"x\": no valid\n"},
  };
  // Compares the beginning, as more lines may follow: the vector "x" lacks its other members too,
  // but "valid" is the first one looked up after the name.
  for (const Case& c : cases) EXPECT_EQ(Joined(CheckVectors(c.text)).substr(0, c.fault.size()), c.fault) << c.text;
}

}  // namespace
}  // namespace wayfern::conformance
