/*
 * Writes the signing cases as a JSON file of test vectors, and checks such a file by computing its
 * derived values again from its inputs. VectorsJSON passes the cases through WriteVector, which
 * puts the text together by hand. CheckVectors goes the other way: a Reader takes the text apart,
 * CheckVector recomputes one vector at a time, and the faults gather in one list that is the
 * result. Both directions spell out the member names, so renaming one means changing both. The
 * checker works on views into the caller's text, which has to stay in place during the call.
 */
#include "conformance/vectors.h"

#include <curl/curl.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "backend/curl_env.h"
#include "backend/request.h"
#include "backend/signer.h"
#include "backend/verify.h"
#include "base/base64.h"
#include "base/error.h"
#include "json/json.h"

namespace wayfern::conformance {
namespace {

// A JSON string for people to read as well: only the quotation mark, the
// backslash and control characters are escaped. Every text written here is
// UTF-8 (bodies go as base64).
std::string Q(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string B64(std::string_view bytes) { return base64::Encode(bytes, base64::Padding::kPadded); }

// null means no body and "" an empty one; Reader::Bytes keeps the same distinction when reading.
std::string BodyJSON(const std::optional<std::string>& body) { return body ? Q(B64(*body)) : "null"; }

// The order of members and the single space after a colon matter beyond looks: the tests compare
// the file byte for byte and find members by searching its text. The closing brace gets no comma
// or newline, because VectorsJSON puts in what goes between vectors.
std::string WriteVector(const Case& c) {
  std::string out = "    {\n";
  out += "      \"name\": " + Q(c.name) + ",\n";
  out += "      \"about\": " + Q(c.about) + ",\n";
  out += std::string("      \"valid\": ") + (c.valid ? "true" : "false") + ",\n";
  if (!c.valid) out += "      \"reason\": " + Q(c.reason) + ",\n";
  out += "      \"key\": {\"seed\": " + Q(B64(c.seed)) + ", \"caller\": " + Q(c.caller) + "},\n";
  out += "      \"base_url\": " + Q(c.base_url) + ",\n";
  out += "      \"call_path\": " + Q(c.call_path) + ",\n";
  out += "      \"query\": {";
  for (auto it = c.query.begin(); it != c.query.end(); ++it) {
    out += (it == c.query.begin() ? "" : ", ") + Q(it->first) + ": " + Q(it->second);
  }
  out += "},\n";
  out += "      \"verifier\": {\"now\": " + std::to_string(c.verifier_now) +
         ", \"max_skew\": " + std::to_string(kVectorMaxSkew) + "},\n";
  out += "      \"request\": {\n";
  out += "        \"method\": " + Q(c.method) + ",\n";
  out += "        \"target\": " + Q(c.target) + ",\n";
  out += "        \"body\": " + BodyJSON(c.body) + ",\n";
  // An array of pairs rather than an object, so that the order of the lines and a name sent twice
  // survive.
  out += "        \"headers\": [";
  for (size_t i = 0; i < c.headers.size(); ++i) {
    out += std::string(i ? ",\n" : "\n") + "          [" + Q(c.headers[i].first) + ", " + Q(c.headers[i].second) + "]";
  }
  out += "\n        ]\n      },\n";
  out += "      \"signed\": {\n";
  out += "        \"method\": " + Q(c.signed_method) + ",\n";
  out += "        \"path\": " + Q(c.signed_path) + ",\n";
  out += "        \"body\": " + BodyJSON(c.signed_body) + ",\n";
  out += "        \"timestamp\": " + Q(c.timestamp) + ",\n";
  out += "        \"body_sha256\": " + Q(c.body_sha256) + ",\n";
  out += "        \"string_to_sign\": " + Q(c.string_to_sign) + ",\n";
  out += "        \"headers\": {";
  bool first = true;
  for (const auto& [name, value] : c.signature_headers) {
    out += std::string(first ? "\n" : ",\n") + "          " + Q(name) + ": " + Q(value);
    first = false;
  }
  out += "\n        }\n      }\n    }";
  return out;
}

// An object's members by key (the last of duplicates).
using Object = std::map<std::string, std::string_view>;

// Reads what a vector holds, collecting what is missing or malformed.
class Reader {
 public:
  // The list belongs to the caller and is shared by the Readers of a run, so it must outlive them.
  Reader(std::string name, std::vector<std::string>* faults) : name_(std::move(name)), faults_(faults) {}

  // For a value that was read but is wrong: it leaves ok() as it is, and the check can go on to
  // find more. Unreadable values go through Bad, which clears ok().
  void Fault(const std::string& what) { faults_->push_back(name_ + ": " + what); }
  bool ok() const { return ok_; }

  // Gives an empty object on failure. Looking up members in it would report each as missing, which
  // is why CheckVector tests ok() before going a level deeper.
  Object Obj(std::string_view raw, const std::string& what) {
    Object out;
    Result<std::vector<json::Member>> members = json::Members(raw);
    if (!members.ok() || json::KindOf(raw) != json::Kind::kObject) {
      Bad(what + " is not an object");
      return out;
    }
    for (const json::Member& m : *members) out[m.key] = m.value;
    return out;
  }
  // Returns the member's JSON text undecoded, a string still in its quotes. The "null" for a
  // missing member is a literal, so the view stays valid; Str then adds a second line, that the
  // member is not a string.
  std::string_view Raw(const Object& o, const std::string& key) {
    auto it = o.find(key);
    if (it == o.end()) {
      Bad("no " + key);
      return "null";
    }
    return it->second;
  }
  std::string Str(const Object& o, const std::string& key) {
    std::string_view raw = Raw(o, key);
    if (json::KindOf(raw) != json::Kind::kString) {
      Bad(key + " is not a string");
      return "";
    }
    return json::DecodeString(raw);
  }
  // Base64 (padded) or null.
  std::optional<std::string> Bytes(const Object& o, const std::string& key) {
    std::string_view raw = Raw(o, key);
    if (raw == "null") return std::nullopt;
    std::string out;
    if (!base64::Decode(Str(o, key), base64::Padding::kPadded, &out)) Bad(key + " is not padded base64");
    return out;
  }
  // The 0 for a malformed number is a filler; callers test ok() before using it.
  int64_t Int(const Object& o, const std::string& key) {
    Result<int64_t> n = json::ParseInt64(Raw(o, key));
    if (!n.ok()) Bad(key + " is not a whole number");
    return n.ok() ? *n : 0;
  }

 private:
  void Bad(const std::string& what) {
    Fault(what);
    ok_ = false;
  }
  std::string name_;
  std::vector<std::string>* faults_;
  bool ok_ = true;
};

// The view points into s, so s must outlive its use.
std::optional<std::string_view> View(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Works in stages: the shape of the vector, its values, the signature made again from the seed,
// the request built again, the verifier's verdict. It returns early where the next stage would
// have nothing to work with, and otherwise goes on so that one run shows as many faults as it can.
void CheckVector(std::string_view raw, size_t index, std::set<std::string>* names,
                 std::vector<std::string>* faults) {
  // Until the name is known, faults carry the position, counted from 0. The second Reader below
  // reports under the quoted name.
  Reader top("vector " + std::to_string(index), faults);
  Object v = top.Obj(raw, "it");
  if (!top.ok()) return;
  std::string name = top.Str(v, "name");
  if (!names->insert(name).second) top.Fault("the name " + Quote(name) + " is taken twice");
  Reader r(Quote(name), faults);
  // Whatever is not the literal true counts as invalid, and the vector then has to bring a reason.
  const bool valid = r.Raw(v, "valid") == "true";
  const std::string reason = valid ? "" : r.Str(v, "reason");
  Object key = r.Obj(r.Raw(v, "key"), "key");
  Object verifier = r.Obj(r.Raw(v, "verifier"), "verifier");
  Object req = r.Obj(r.Raw(v, "request"), "request");
  Object sig = r.Obj(r.Raw(v, "signed"), "signed");
  if (!r.ok()) return;
  Object sig_headers = r.Obj(r.Raw(sig, "headers"), "signed.headers");
  Object query_obj = r.Obj(r.Raw(v, "query"), "query");
  std::map<std::string, std::string> query;
  for (const auto& [k, value] : query_obj) query[k] = json::DecodeString(value);

  std::string seed;
  // The length test is also what toPrivateKey below relies on, as its result is used without a
  // check.
  if (!base64::Decode(r.Str(key, "seed"), base64::Padding::kPadded, &seed) || seed.size() != backend::kSeedSize) {
    r.Fault("key.seed is not 32 bytes in padded base64");
    return;
  }
  backend::Secret secret;
  secret.bytes = seed;
  backend::PrivateKey pk = backend::toPrivateKey(secret, "seed").value();
  const std::string caller = r.Str(key, "caller");
  if (CallerOf(pk) != caller) r.Fault("key.caller is not the seed's caller value " + CallerOf(pk));

  // These fields are read in one go before ok() is tested again, so that the malformed ones are
  // reported together.
  const std::string method = r.Str(sig, "method"), path = r.Str(sig, "path"), ts = r.Str(sig, "timestamp");
  const std::optional<std::string> body = r.Bytes(sig, "body");
  const std::string sent_method = r.Str(req, "method"), target = r.Str(req, "target");
  const std::optional<std::string> sent_body = r.Bytes(req, "body");
  const std::string base_url = r.Str(v, "base_url"), call_path = r.Str(v, "call_path");
  const int64_t now = r.Int(verifier, "now"), max_skew = r.Int(verifier, "max_skew");
  Result<std::vector<std::string_view>> lines_raw = json::Elements(r.Raw(req, "headers"));
  if (!r.ok()) return;
  if (!lines_raw.ok()) {
    r.Fault("request.headers is not an array");
    return;
  }
  HeaderLines lines;
  for (std::string_view line : *lines_raw) {
    Result<std::vector<std::string_view>> pair = json::Elements(line);
    if (!pair.ok() || pair->size() != 2 || json::KindOf((*pair)[0]) != json::Kind::kString ||
        json::KindOf((*pair)[1]) != json::Kind::kString) {
      r.Fault("request.headers holds an element that is not [name, value]");
      return;
    }
    lines.emplace_back(json::DecodeString((*pair)[0]), json::DecodeString((*pair)[1]));
  }

  unsigned char digest[32];
  // A missing body is hashed as an empty one, so both have the same digest. Without padding its 32
  // bytes make 43 characters of base64.
  backend::Sha256(body.value_or(""), digest);
  std::string sha = base64::Encode(std::string_view(reinterpret_cast<char*>(digest), 32), base64::Padding::kUnpadded);
  if (r.Str(sig, "body_sha256") != sha) r.Fault("signed.body_sha256 is not the body's: " + sha);
  const backend::SignedParts parts{.method = method, .path = path, .body = View(body)};
  std::string message = backend::canonical(parts, ts);
  if (r.Str(sig, "string_to_sign") != message) {
    r.Fault("signed.string_to_sign is not built from the signed fields: " + Quote(message));
  }

  int64_t at = 0;
  // Comparing end refuses trailing text, such as "1700000000x", where from_chars alone would stop
  // at the x and succeed.
  auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), at);
  if (ec != std::errc() || end != ts.data() + ts.size()) {
    r.Fault("signed.timestamp is not decimal");
    return;
  }
  // The Signer's clock is fixed to the vector's timestamp; with the real time the signature would
  // differ from the file's on every run.
  backend::Signer signer = backend::NewSigner(pk, [at] { return at; }).value();
  backend::HeaderMap made = signer(parts);
  // A header missing from the file is reported by Str. An extra one escapes this loop and shows in
  // the count below.
  for (const auto& [h, value] : made) {
    if (r.Str(sig_headers, h) != value) r.Fault("signed.headers." + h + " is not the Signer's " + Quote(value));
  }
  if (sig_headers.size() != made.size()) r.Fault("signed.headers holds other headers than the three");

  // The request as the app builds it from the base URL, the call path and
  // the query; its signature taken from the file.
  backend::Signer from_file = [&](const backend::SignedParts&) { return made; };
  // from_file ignores the parts it is handed and returns the headers made above. So the request
  // carries the signature over the signed fields even where an invalid vector sends something
  // else.
  backend::RequestBuilder builder(base_url, {}, from_file, backend::CurlEnvironment{});
  Result<backend::Request> built = builder.Build({sent_method, call_path, query, {}, sent_body.value_or("")});
  if (!built.ok()) {
    r.Fault("the app cannot build the request: " + built.error().message());
    return;
  }
  std::string built_target;
  for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY}) {
    char* text = nullptr;
    // libcurl returns an error for a query that is not there, and then no "?" is added. With flags
    // 0 the parts stay percent-encoded, as they are in the target.
    if (curl_url_get(built->url.get(), part, &text, 0) != CURLUE_OK) continue;
    built_target += (part == CURLUPART_QUERY ? "?" : "") + std::string(text);
    curl_free(text);
  }
  if (target != built_target) {
    r.Fault("request.target is not the app's " + Quote(built_target));
  }
  // Invalid vectors are exempt because the difference may be their very point:
  // body-changed-one-byte signs one body and sends another.
  if (valid) {
    if (sent_method != method) r.Fault("request.method is not signed.method");
    if (sent_body != body) r.Fault("request.body is not signed.body");
    if (built->path != path) r.Fault("signed.path is not the decoded path the app signs, " + Quote(built->path));
    if (built->headers.items() != lines) r.Fault("request.headers are not those the app sends");
  }

  // Filled from the file's lines rather than from the built request, so the verifier judges what
  // the vector says was sent.
  backend::HeaderMap received;
  for (const auto& [h, value] : lines) backend::AddHeaderLine(received, h, value);
  // An empty message is acceptance. The clock and the allowed skew come from the vector, so the
  // verdict does not depend on when the check runs.
  std::string verdict =
      backend::VerifyRequest({.method = sent_method, .path = built->path, .body = View(sent_body)}, received, now,
                             max_skew)
          .message();
  if (valid && !verdict.empty()) r.Fault("the verifier refuses this valid vector: " + verdict);
  if (!valid && verdict != reason) {
    r.Fault("the verifier's verdict is " + (verdict.empty() ? std::string("acceptance") : Quote(verdict)) +
            ", not the reason " + Quote(reason));
  }
}

}  // namespace

std::string VectorsJSON() {
  // Taken without a check, as the arguments are the same on every run.
  std::vector<Case> cases = BuildCases(std::nullopt, kVectorTime).value();
  std::string out = "{\n";
  out += "  \"about\": " +
         Q("Test vectors of the request signing scheme (man 7 wayfern-signing). Made from fixed test keys "
           "(RFC 8032, section 7.1, tests 1 and 2) by wayfern-sigcheck --print-vectors; "
           "bodies and seeds are padded standard base64.") +
         ",\n";
  out += "  \"vectors\": [\n";
  bool first = true;
  for (const Case& c : cases) {
    if (c.registration) continue;
    // Goes by what was written rather than by position, as a skipped case would otherwise leave a
    // stray comma.
    if (!first) out += ",\n";
    out += WriteVector(c);
    first = false;
  }
  out += "\n  ]\n}\n";
  return out;
}

std::vector<std::string> CheckVectors(std::string_view text) {
  std::vector<std::string> faults;
  Reader top("the file", &faults);
  Object file = top.Obj(text, "it");
  if (!top.ok()) return faults;
  Result<std::vector<std::string_view>> vectors = json::Elements(top.Raw(file, "vectors"));
  // An empty list is a fault too; otherwise a file without vectors would pass as one that holds.
  if (!vectors.ok() || vectors->empty()) {
    faults.push_back("the file: vectors is not an array of vectors");
    return faults;
  }
  // Shared by the calls below, which is how a name used twice is noticed.
  std::set<std::string> names;
  for (size_t i = 0; i < vectors->size(); ++i) CheckVector((*vectors)[i], i, &names, &faults);
  return faults;
}

}  // namespace wayfern::conformance
