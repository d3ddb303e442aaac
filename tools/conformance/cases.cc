/*
 * Builds conformance requests from a table of variants, each described by how it departs from an
 * ordinary ask. BuildCases picks the base URL and passes each variant to Build, which runs it
 * through RequestBuilder with a signing callback. The callback applies the variant's sign hook
 * before signing, and the send hook alters the header lines once the request is built. What is
 * sent and what is signed can thus disagree on purpose, and the Case records both sides.
 */
#include "conformance/cases.h"

#include <curl/curl.h>

#include <functional>
#include <string_view>

#include "backend/curl_env.h"
#include "backend/request.h"
#include "backend/signer.h"
#include "base/base64.h"
#include "base/strings.h"

namespace wayfern::conformance {
namespace {

constexpr std::string_view kSeed1Hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kSeed2Hex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr int64_t kHour = 3600;

// Two digits make one byte: "9d" gives 9 * 16 + 13 = 157. A last unpaired digit would be dropped
// by the i + 1 bound. value() takes success for granted, so a new seed constant has to be one that
// toPrivateKey accepts.
backend::PrivateKey KeyFromHex(std::string_view hex) {
  backend::Secret seed;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    seed.bytes.push_back(static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return backend::toPrivateKey(seed, "test key").value();
}

// What the Signer is given for a case, which the case may change from what
// the app would give it.
struct Signed {
  std::string method, path;
  std::optional<std::string> body;
  const backend::PrivateKey* key;
  int64_t time;
  bool milliseconds = false;  // the clock in milliseconds, a mistake signers make
};

// How a case differs from the request the app would make.
struct Variant {
  const char* name;
  const char* about;
  const char* reason = nullptr;  // nullptr: a valid case
  bool whole_ask = true;
  std::string method = "POST";
  std::string path = "/v1/ask";
  std::map<std::string, std::string> query = {};
  std::optional<std::string> body = std::nullopt;  // nullopt: the ask
  // Needed beside body because nullopt there already means the default ask; when set, it wins over
  // body.
  bool no_body = false;
  const char* base = kVectorBaseURL;
  std::function<void(Signed&)> sign = nullptr;
  std::function<void(HeaderLines&)> send = nullptr;
  bool needs_base_path = false;  // left out when the base URL has no path
  // Makes the case count as not valid although reason is null, because the signature itself is
  // correct.
  bool registration = false;
};

constexpr char kAskBody[] = R"({"site":"github.com","task":"show the logs of the failed build"})";

// The loop is bounded by size, not by i: 66000 is past 64 KiB (65536), and the step that crosses
// it is kept whole. The text holds no quote, backslash or control character, so it needs no JSON
// escaping.
std::string LargeAskBody() {
  std::string task;
  for (int i = 0; task.size() < 66000; ++i) task += "step " + std::to_string(i) + ": open the failed build; ";
  return std::string(R"({"site":"github.com","task":")") + task + "\"}";
}

// b is an int because an unsigned char would wrap to 0 before reaching 256 and the loop would not
// end. The result starts with a zero byte, so its length must come from the std::string, not from
// a C string.
std::string EveryByte() {
  std::string out;
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}

constexpr const char* kCaller = backend::kCallerHeader;
constexpr const char* kTimestamp = backend::kTimestampHeader;
constexpr const char* kSignature = backend::kSignatureHeader;

// Changes the value of every line called name and does nothing when there is none. The closure
// keeps only the pointer, so name must outlive it, as the header constants do.
std::function<void(HeaderLines&)> Edit(const char* name, std::function<void(std::string&)> edit) {
  return [name, edit](HeaderLines& lines) {
    for (auto& [n, v] : lines) {
      if (n == name) edit(v);
    }
  };
}

std::function<void(HeaderLines&)> Drop(const char* name) {
  return [name](HeaderLines& lines) { std::erase_if(lines, [name](const auto& l) { return l.first == name; }); };
}

// The line sent twice, the copy right after it.
std::function<void(HeaderLines&)> Repeat(const char* name) {
  return [name](HeaderLines& lines) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (it->first == name) {
        lines.insert(it + 1, *it);
        // Inserting may move the vector's storage and invalidate the iterator, so the loop must
        // not go on.
        return;
      }
    }
  };
}

// A field left out of an entry takes the default of the ordinary ask, and the order here becomes
// the order of the cases. other-key signs with the second key but puts the first key's caller back
// in the header, so the two disagree; unregistered-caller leaves the second key's caller in place,
// so they agree.
std::vector<Variant> Variants() {
  const std::string ask = kAskBody;
  // Several hooks use fixed offsets and depend on the values they edit. In the ask body, size - 3
  // is the d of build, which becomes built and leaves the JSON well formed. Replacing three
  // characters at the end turns /v1/ask into /v1/outcomes. A 32-byte key makes 43 base64
  // characters and a 64-byte signature 86, so offsets 21 and 43 fall in the middle.
  return {
      // Valid: each must be accepted.
      {.name = "ask", .about = "a whole ask, as the app sends one: the request every other case is measured against"},
      {.name = "no-base-path",
       .about = "a base URL without a path: the signed path is the call's path alone",
       .base = "https://broker.example"},
      {.name = "no-body",
       .about = "no body: the digest is the SHA-256 of zero bytes (47DEQpj8...)",
       .whole_ask = false,
       .no_body = true},
      {.name = "blank-body",
       .about = "a call body of white space only is sent as no body, and signed as none",
       .whole_ask = false,
       .body = std::string(" \n\t ")},
      {.name = "body-white-space-kept",
       .about = "white space around and inside the JSON is sent and signed byte for byte, never trimmed",
       .body = std::string("  {\"site\": \"github.com\",\n  \"task\": \"show the logs of the failed build\"}\n")},
      {.name = "body-not-utf8",
       .about = "the digest is over bytes, whatever they hold: every byte value once, not UTF-8",
       .whole_ask = false,
       .body = EveryByte()},
      {.name = "large-body",
       .about = "a body past 64 KiB: the digest covers every byte, not a first buffer",
       .body = LargeAskBody()},
      {.name = "query-not-signed",
       .about = "the query string is sent but not signed",
       .query = {{"lang", "en"}, {"q", "a b&c"}}},
      {.name = "non-ascii-path",
       .about = "percent-escaped UTF-8 in the path: the signed path holds the decoded bytes",
       .whole_ask = false,
       .path = "/v1/caf%C3%A9/%E2%9C%93"},
      {.name = "escaped-path-segments",
       .about = "%20, %2F and %25 are decoded in the signed path, and + stays +",
       .whole_ask = false,
       .path = "/v1/a%20b/c%2Fd/e+f/100%25"},
      {.name = "get-no-body", .about = "a GET without a body", .whole_ask = false, .method = "GET", .no_body = true},

      // Invalid: each must be refused.
      {.name = "body-changed-one-byte",
       .about = "the body sent differs from the body signed in one byte",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.body->at(s.body->size() - 3) = 't'; }},
      {.name = "body-not-signed",
       .about = "a body was sent, but the signature is over no body",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.body.reset(); }},
      {.name = "body-signed-trimmed",
       .about = "the signature is over the body with its white space trimmed",
       .reason = "bad signature",
       .body = "  " + ask + "\n",
       .sign = [](Signed& s) { s.body = std::string(TrimSpace(*s.body)); }},
      {.name = "path-changed",
       .about = "the path signed is another endpoint's",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.path.replace(s.path.size() - 3, 3, "outcomes"); }},
      {.name = "path-without-base",
       .about = "the path signed lacks the base URL's path",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.path = "/v1/ask"; },
       .needs_base_path = true},
      {.name = "path-with-query",
       .about = "the path signed includes the query string",
       .reason = "bad signature",
       .query = {{"lang", "en"}},
       .sign = [](Signed& s) { s.path += "?lang=en"; }},
      {.name = "path-signed-escaped",
       .about = "the path signed is the escaped form, not the decoded one",
       .reason = "bad signature",
       .whole_ask = false,
       .path = "/v1/caf%C3%A9",
       .sign = [](Signed& s) { s.path.replace(s.path.size() - 2, 2, "%C3%A9"); }},
      {.name = "method-changed",
       .about = "the method signed is GET, the method sent POST",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.method = "GET"; }},
      {.name = "method-lower-case",
       .about = "the method signed is in lower case: methods are compared exactly",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.method = "post"; }},
      {.name = "timestamp-stale",
       .about = "signed an hour ago",
       .reason = "stale timestamp",
       .sign = [](Signed& s) { s.time -= kHour; }},
      {.name = "timestamp-future",
       .about = "signed an hour ahead",
       .reason = "stale timestamp",
       .sign = [](Signed& s) { s.time += kHour; }},
      {.name = "timestamp-milliseconds",
       .about = "the timestamp in milliseconds, signed as such",
       .reason = "stale timestamp",
       .sign = [](Signed& s) { s.milliseconds = true; }},
      {.name = "timestamp-header-changed",
       .about = "the X-Orvel-Timestamp header says one second later than the string signed",
       .reason = "bad signature",
       .send = Edit(kTimestamp, [](std::string& v) { v = std::to_string(std::stoll(v) + 1); })},
      {.name = "caller-padded",
       .about = "the caller in padded base64",
       .reason = "bad X-Orvel-Caller header",
       .send = Edit(kCaller, [](std::string& v) { v += "="; })},
      {.name = "caller-url-safe",
       .about = "the caller in the URL-safe base64 alphabet (- and _)",
       .reason = "bad X-Orvel-Caller header",
       .send = Edit(kCaller,
                    [](std::string& v) {
                      // The length stays the same and only + and / change, so the case differs
                      // from the valid one only while the test key's caller value holds at least
                      // one of them. A new seed has to keep that true.
                      for (char& c : v) c = c == '/' ? '_' : c == '+' ? '-' : c;
                    })},
      {.name = "caller-stray-character",
       .about = "the caller with a character outside the alphabet in the middle",
       .reason = "bad X-Orvel-Caller header",
       .send = Edit(kCaller, [](std::string& v) { v.insert(21, "*"); })},
      {.name = "signature-padded",
       .about = "the signature in padded base64",
       .reason = "bad X-Orvel-Signature header",
       .send = Edit(kSignature, [](std::string& v) { v += "=="; })},
      {.name = "signature-stray-character",
       .about = "the signature with a character outside the alphabet in the middle",
       .reason = "bad X-Orvel-Signature header",
       .send = Edit(kSignature, [](std::string& v) { v.insert(43, "*"); })},
      {.name = "missing-caller",
       .about = "no X-Orvel-Caller header",
       .reason = "missing X-Orvel-Caller header",
       .send = Drop(kCaller)},
      {.name = "missing-timestamp",
       .about = "no X-Orvel-Timestamp header",
       .reason = "missing X-Orvel-Timestamp header",
       .send = Drop(kTimestamp)},
      {.name = "missing-signature",
       .about = "no X-Orvel-Signature header",
       .reason = "missing X-Orvel-Signature header",
       .send = Drop(kSignature)},
      {.name = "repeated-caller",
       .about = "X-Orvel-Caller sent twice with the same value",
       .reason = "repeated X-Orvel-Caller header",
       .send = Repeat(kCaller)},
      {.name = "repeated-timestamp",
       .about = "X-Orvel-Timestamp sent twice with the same value",
       .reason = "repeated X-Orvel-Timestamp header",
       .send = Repeat(kTimestamp)},
      {.name = "repeated-signature",
       .about = "X-Orvel-Signature sent twice with the same value",
       .reason = "repeated X-Orvel-Signature header",
       .send = Repeat(kSignature)},
      {.name = "other-key",
       .about = "signed with another key than the caller's",
       .reason = "bad signature",
       .sign = [](Signed& s) { s.key = &OtherTestKey(); },
       .send = Edit(kCaller, [](std::string& v) { v = CallerOf(TestKey()); })},

      // Policy: a correct signature by a caller the broker does not know.
      {.name = "unregistered-caller",
       .about = "a correct signature by the other test key, which no broker should have registered",
       .sign = [](Signed& s) { s.key = &OtherTestKey(); },
       .registration = true},
  };
}

// Flags 0 leave percent escapes as they are. Any failure gives an empty string, which is how a URL
// without a query reads here. curl allocates the text, so it is copied and then released with
// curl_free.
std::string URLPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

Result<Case> Build(const Variant& variant, const std::string& base_url, int64_t now) {
  Case c;
  c.name = variant.name;
  c.about = variant.about;
  c.valid = variant.reason == nullptr && !variant.registration;
  c.reason = variant.reason ? variant.reason : "";
  c.whole_ask = variant.whole_ask;
  c.registration = variant.registration;
  c.base_url = base_url;
  c.call_path = variant.path;
  c.query = variant.query;
  c.verifier_now = now;

  // The lambda holds c and the parameters by reference and writes into c while builder.Build runs,
  // so neither it nor the builder may outlive this call.
  backend::Signer sign = [&](const backend::SignedParts& parts) {
    Signed s{std::string(parts.method), std::string(parts.path), std::nullopt, &TestKey(), now};
    if (parts.body) s.body = std::string(*parts.body);
    if (variant.sign) variant.sign(s);
    const int64_t at = s.milliseconds ? s.time * 1000 : s.time;
    // A new Signer per case, with a clock frozen at the chosen time, keeps the timestamp
    // independent of the system clock.
    backend::Signer signer = backend::NewSigner(*s.key, [at] { return at; }).value();
    const backend::SignedParts signed_parts{.method = s.method, .path = s.path, .body = s.body};
    c.signature_headers = signer(signed_parts);
    c.seed = std::string(s.key->seed());
    // Follows the signing key, not the header sent: in other-key this is the second key's caller,
    // while the header carries the first's.
    c.caller = CallerOf(*s.key);
    c.signed_method = s.method;
    c.signed_path = s.path;
    c.signed_body = s.body;
    c.timestamp = c.signature_headers.at(kTimestamp);
    unsigned char digest[32];
    // A missing body and an empty one give the same digest, that of zero bytes. The 32 bytes
    // encode to 43 characters without padding.
    backend::Sha256(s.body.value_or(""), digest);
    c.body_sha256 = base64::Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest),
                                   base64::Padding::kUnpadded);
    c.string_to_sign = backend::canonical(signed_parts, c.timestamp);
    return c.signature_headers;
  };
  backend::RequestBuilder builder(base_url, {}, sign, backend::CurlEnvironment{});
  std::string body = variant.no_body ? "" : variant.body.value_or(kAskBody);
  Result<backend::Request> req = builder.Build({variant.method, variant.path, variant.query, {}, body});
  if (!req.ok()) return req.error();
  c.method = req->method;
  c.target = URLPart(req->url.get(), CURLUPART_PATH);
  if (std::string q = URLPart(req->url.get(), CURLUPART_QUERY); !q.empty()) c.target += "?" + q;
  c.url = URLPart(req->url.get(), CURLUPART_URL);
  c.scheme = req->scheme;
  if (req->body) c.body = std::string(*req->body);
  // The send hook works on this copy, so signature_headers still holds what the Signer made.
  c.headers = req->headers.items();
  if (variant.send) variant.send(c.headers);
  // Without a base path the change makes no difference: the case would be
  // the valid one.
  if (variant.needs_base_path && c.signed_path == req->path) return Error::New("no base path");
  return c;
}

}  // namespace

// Built on first use and then shared; the reference stays good until the program ends, which lets
// Signed hold a plain pointer to the key.
const backend::PrivateKey& TestKey() {
  static const backend::PrivateKey kKey = KeyFromHex(kSeed1Hex);
  return kKey;
}

const backend::PrivateKey& OtherTestKey() {
  static const backend::PrivateKey kKey = KeyFromHex(kSeed2Hex);
  return kKey;
}

std::string CallerOf(const backend::PrivateKey& key) {
  return base64::Encode(key.public_key(), base64::Padding::kUnpadded);
}

Result<std::vector<Case>> BuildCases(const std::optional<std::string>& base_url, int64_t now) {
  std::vector<Case> out;
  for (const Variant& variant : Variants()) {
    // A given base_url replaces every variant's own, so no-base-path then builds the same request
    // as ask. Trailing slashes go because the call paths in the table start with one, and the two
    // would meet in a double slash.
    std::string base = base_url.value_or(variant.base);
    while (base.ends_with('/')) base.pop_back();
    Result<Case> c = Build(variant, base, now);
    // Must come before the general error check: over a bare host both the signed and the real path
    // are /v1/ask, and Build reports that as an error. Other errors of such a variant are skipped
    // too, but ask comes earlier in the table and would already have reported a bad base URL.
    if (!c.ok() && variant.needs_base_path) continue;
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace wayfern::conformance
