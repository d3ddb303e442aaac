/*
 * Keeps HTTP exchanges as JSON files in a folder and answers later requests from them. To record,
 * MakeRecordedExchange picks what is kept, Recorder::Open finds the next number, and
 * Recorder::Write encodes the exchange, reads it back as a check and links it under a numbered
 * name. To replay, Recordings::Load decodes the folder in number order and Add files each answer
 * under method, path and canonical body, so that Find can hand repeated requests their answers in
 * turn. Where Find has none, Closest ranks the entries and NoRecording words the result as a 404.
 * Encoder and decoder must agree on the members and headers they take, since Write refuses
 * whatever does not survive the round trip.
 */
#include "devbroker/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include "backend/signer.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/utf8.h"
#include "common/json_text.h"
#include "devbroker/upstream.h"
#include "json/json.h"

namespace wayfern::devbroker {
namespace {

// A recording holds an answer of at most 32 MiB, which base64 or escapes
// make longer.
constexpr size_t kMaxRecordingFile = size_t{256} << 20;
// How much of a body a 404 quotes, and of the field that differs.
constexpr size_t kQuotedBodyBytes = 120;
constexpr size_t kQuotedFieldBytes = 48;

// Picks the member that gives the body back byte for byte: BodyOf reads each of the three forms,
// and takes a missing member as an empty body.
void AppendBody(std::string& out, std::string_view body) {
  if (body.empty()) return;
  Result<std::string> compact = tools::Reformat(body, 0);
  // Raw JSON goes in only if it is compact already, because EncodeExchange indents the whole file
  // and BodyOf compacts it again. So {"a":1} is stored as "body", while {"a": 1} would lose its
  // space that way and goes to "body_text".
  if (compact.ok() && *compact == body) {
    out += ",\"body\":";
    out += body;
  } else if (utf8::Valid(body)) {
    out += ",\"body_text\":";
    json::AppendString(out, body);
  } else {
    out += ",\"body_base64\":\"" + base64::Encode(body, base64::Padding::kPadded) + "\"";
  }
}

// An empty map writes no member, and HeadersOf reads a missing member as an empty map. The text
// starts with a comma, so a member must already stand before it in the same object.
void AppendHeaders(std::string& out, const backend::HeaderMap& headers) {
  if (headers.empty()) return;
  out += ",\"headers\":{";
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it != headers.begin()) out += ',';
    json::AppendString(out, it->first);
    out += ':';
    json::AppendString(out, it->second);
  }
  out += '}';
}

// The members of an object, by key; an unknown or repeated key is an error.
Result<std::map<std::string, std::string_view>> ObjectOf(std::string_view raw, const std::string& where,
                                                         std::initializer_list<std::string_view> known) {
  if (json::KindOf(raw) != json::Kind::kObject) return Error::New(where + ": must be an object");
  std::map<std::string, std::string_view> out;
  // value() relies on `raw` being part of a text that has passed json::Check, as DecodeExchange
  // sees to first. The views in the result point into that text, which must outlive them.
  std::vector<json::Member> members = json::Members(raw).value();
  for (const json::Member& m : members) {
    std::string at = where.empty() ? m.key : where + "." + m.key;
    if (std::find(known.begin(), known.end(), m.key) == known.end()) {
      return Error::New(Quote(at) + ": unknown member");
    }
    if (!out.emplace(m.key, m.value).second) return Error::New(at + ": given twice");
  }
  return out;
}

// A missing optional field reads as an empty string, which fits EncodeExchange leaving out an
// empty caller. A field that is there must be a string even when it is optional, so null is
// refused.
Result<std::string> StringOf(const std::map<std::string, std::string_view>& fields, const std::string& key,
                             const std::string& where, bool required) {
  auto it = fields.find(key);
  if (it == fields.end()) {
    if (required) return Error::New(where + "." + key + ": missing");
    return std::string();
  }
  if (json::KindOf(it->second) != json::Kind::kString)
    return Error::New(where + "." + key + ": must be a string");
  return json::DecodeString(it->second);
}

// "body", "body_text" or "body_base64", at most one of them.
Result<std::string> BodyOf(const std::map<std::string, std::string_view>& fields, const std::string& where) {
  int given =
      static_cast<int>(fields.count("body") + fields.count("body_text") + fields.count("body_base64"));
  if (given > 1) return Error::New(where + ": give one of body, body_text and body_base64");
  // Undoes the indenting of the file: only the compact text equals the body that was recorded.
  if (auto it = fields.find("body"); it != fields.end()) return tools::Reformat(it->second, 0).value();
  if (fields.contains("body_text")) return StringOf(fields, "body_text", where, true);
  if (fields.contains("body_base64")) {
    Result<std::string> text = StringOf(fields, "body_base64", where, true);
    std::string out;
    if (!text.ok() || !base64::Decode(*text, base64::Padding::kPadded, &out)) {
      return Error::New(where + ".body_base64: must be a base64 string");
    }
    return out;
  }
  return std::string();
}

// Header values are replayed as they are, so they must be fit for a header.
Result<backend::HeaderMap> HeadersOf(const std::map<std::string, std::string_view>& fields,
                                     const std::string& where, std::initializer_list<std::string_view> kept) {
  // `kept` is the full list of header names a recording may hold; ObjectOf refuses others as
  // unknown members, which also makes Recorder::Write refuse an exchange that carries them.
  backend::HeaderMap out;
  auto it = fields.find("headers");
  if (it == fields.end()) return out;
  Result<std::map<std::string, std::string_view>> headers = ObjectOf(it->second, where + ".headers", kept);
  if (!headers.ok()) return headers.error();
  for (const auto& [name, raw] : *headers) {
    Result<std::string> value = StringOf(*headers, name, where + ".headers", true);
    if (!value.ok()) return value.error();
    // As unsigned char, bytes from 0x80 up compare as 128 and more and pass; as a signed char they
    // would be negative and fall under the 0x20 test. Tab is the one control character let
    // through, while CR and LF, which end a header line, are not.
    for (unsigned char c : *value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Error::New(where + ".headers." + name + ": holds a control character");
      }
    }
    out[name] = *value;
  }
  return out;
}

// Lower-case letters, digits and "_" of `s`, at most 24 of them.
std::string NamePart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 24) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out;
}

// The number a recording's name starts with, or 0.
uint64_t LeadingNumber(std::string_view name) {
  uint64_t n = 0;
  for (char c : name) {
    // Stops before the next digit could overflow: n is at most UINT64_MAX / 20 when multiplied, so
    // the result stays near half the range and Recorder::Open can add 1 to it. Digits past that
    // point are ignored.
    if (c < '0' || c > '9' || n > UINT64_MAX / 20) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The recording files of a folder (*.json, not hidden), in the order of
// their numbers (name order among equal ones: 1000000 comes after 999999),
// then those whose name begins with no number, in name order.
Result<std::vector<std::string>> RecordingFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return SystemError("open", errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // Leaving out hidden names also hides the ".tmp-" files Recorder::Write works on, so a
    // half-written recording is not listed.
    if (name.starts_with('.') || !name.ends_with(".json")) continue;
    names.emplace_back(name);
  }
  closedir(d);
  auto key = [](const std::string& name) {
    const bool numbered = !name.empty() && name[0] >= '0' && name[0] <= '9';
    // false sorts before true, so numbered names come first, then the number decides, then the
    // name. Load adds files in this order, which makes it the order in which Find gives the
    // answers to a repeated request.
    return std::tuple(!numbered, numbered ? LeadingNumber(name) : 0, std::string_view(name));
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return names;
}

// How deep objects have their members sorted for matching; deeper values
// are compared compact, as written.
constexpr int kCanonicalDepth = 32;

// `value` (valid JSON without white space around it) compact, the members of
// each object in key order (duplicates keep theirs), down to
// kCanonicalDepth levels.
void AppendCanonical(std::string& out, std::string_view value, int depth = 0) {
  json::Kind kind = json::KindOf(value);
  // The depth limit also bounds the recursion. Arrays use up a level just as objects do.
  if (depth >= kCanonicalDepth || (kind != json::Kind::kObject && kind != json::Kind::kArray)) {
    (void)json::AppendCompact(out, value);
    return;
  }
  if (kind == json::Kind::kArray) {
    out += '[';
    std::vector<std::string_view> elements = json::Elements(value).value();
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += ',';
      AppendCanonical(out, elements[i], depth + 1);
    }
    out += ']';
    return;
  }
  std::vector<json::Member> members = json::Members(value).value();
  // Only object members are sorted, while array elements keep their places: {"b":[2,1],"a":0}
  // becomes {"a":0,"b":[2,1]}. The sort must be stable so that duplicate keys stay in their
  // written order.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, members[i].key);
    out += ':';
    AppendCanonical(out, members[i].value, depth + 1);
  }
  out += '}';
}

// A body as replay matches it: JSON in canonical form, anything else as it is.
std::string MatchForm(std::string_view body) {
  std::string_view trimmed = body;
  while (!trimmed.empty() && json::IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && json::IsSpace(trimmed.back())) trimmed.remove_suffix(1);
  // A body that is empty, only white space or not JSON is returned untrimmed, so there every byte
  // counts for the match. For JSON, white space and member order make no difference.
  if (trimmed.empty() || !json::Valid(trimmed)) return std::string(body);
  std::string out;
  AppendCanonical(out, trimmed);
  return out;
}

// The number of equal leading bytes, which is also the offset of the first difference. If one
// value is the start of the other, it is the shorter one's length.
size_t CommonStart(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  return static_cast<size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()).first - a.begin());
}

// The first place where two values in match form differ, `field` naming it
// ("body", "body.task", "body.variants.locale"), as a Miss describes it.
void FindDifference(std::string field, std::string_view recorded, std::string_view asked,
                    Recordings::Miss& out) {
  // Each round goes down into the first member whose key is on both sides with unequal values.
  // With {"a":1,"b":{"c":2}} recorded and {"a":1,"b":{"c":3}} asked, `field` grows from "body" to
  // "body.b" and "body.b.c", and then 2 and 3 are no objects and end the loop. It stops at
  // kCanonicalDepth because deeper members are not sorted.
  for (int depth = 0; depth < kCanonicalDepth; ++depth) {
    // Valid is asked as well as KindOf because a body that is no JSON arrives here as it was sent,
    // and Members(...).value() needs valid input.
    if (json::KindOf(recorded) != json::Kind::kObject || json::KindOf(asked) != json::Kind::kObject ||
        !json::Valid(recorded) || !json::Valid(asked)) {
      break;
    }
    std::vector<json::Member> there = json::Members(recorded).value(), here = json::Members(asked).value();
    // Members are in key order: the first key that is missing on one side or
    // holds another value.
    size_t i = 0;
    while (i < there.size() && i < here.size() && there[i].key == here[i].key &&
           there[i].value == here[i].value)
      ++i;
    if (i == there.size() && i == here.size()) break;
    if (i < there.size() && i < here.size() && there[i].key == here[i].key) {
      field += "." + there[i].key;
      recorded = there[i].value;
      asked = here[i].value;
      continue;
    }
    // One side lacks the key the other has first.
    bool here_lacks = i < there.size() && (i >= here.size() || there[i].key < here[i].key);
    out.field = field + "." + (here_lacks ? there[i].key : here[i].key);
    out.recorded = here_lacks ? std::string(there[i].value) : "";
    out.asked = here_lacks ? "" : std::string(here[i].value);
    out.in_recording = here_lacks;
    out.in_request = !here_lacks;
    out.offset = 0;
    return;
  }
  // Reached by the method, the path and values that are not both objects. Both texts are handed
  // over whole with the offset, and Cut shortens them for display later. The two presence flags
  // stay as the caller's Miss has them.
  out.field = std::move(field);
  out.offset = CommonStart(recorded, asked);
  out.recorded = recorded;
  out.asked = asked;
}

// write may take only part of the data, so the loop drops what was written and goes on with the
// rest; a call broken off by a signal is tried again.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The first `n` bytes of `s` from `from` on (a few bytes before it, for
// context), not cut inside a UTF-8 sequence.
std::string_view Cut(std::string_view s, size_t n, size_t from = 0) {
  // Starts up to 8 bytes before `from`, then steps back over UTF-8 continuation bytes (10xxxxxx)
  // to the start of a character. With from = 20 and n = 48 the quote covers bytes 12 to 59, if no
  // character straddles either end.
  size_t begin = from > 8 ? from - 8 : 0;
  while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  s.remove_prefix(std::min(begin, s.size()));
  // s[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so the cut moves back and the quote may be shorter than `n`.
  size_t cut = std::min(s.size(), n);
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// What a Miss says of `file`, for people: "000001-post-ask.json has
// body.task "latest 10-K" where this request has "latest papers" (first
// difference at byte 8)".
std::string Describe(const std::string& file, const Recordings::Miss& miss) {
  if (miss.field.empty()) return "";
  // A body's values as the JSON they are; the method, the path and a body
  // that is no JSON quoted.
  const bool as_json = miss.field.starts_with("body.") ||
                       (miss.field == "body" && json::Valid(miss.recorded) && json::Valid(miss.asked));
  auto shown = [&](const std::string& v) {
    std::string_view part = Cut(v, kQuotedFieldBytes, miss.offset);
    // Cut returns a view into `v` itself, so comparing pointers shows whether something was left
    // off at either end and needs "...".
    bool from_start = part.data() == v.data(), to_end = part.data() + part.size() == v.data() + v.size();
    return (from_start ? "" : "...") + (as_json ? std::string(part) : Quote(part)) + (to_end ? "" : "...");
  };
  if (!miss.in_request)
    return file + " has " + miss.field + " " + shown(miss.recorded) + ", which this request lacks";
  if (!miss.in_recording)
    return "this request has " + miss.field + " " + shown(miss.asked) + ", which " + file + " lacks";
  return file + " has " + miss.field + " " + shown(miss.recorded) + " where this request has " +
         shown(miss.asked) + " (first difference at byte " + std::to_string(miss.offset) + ")";
}

}  // namespace

RecordedExchange MakeRecordedExchange(const IncomingRequest& req, const Answer& answer) {
  // Find and Closest choose between target and path in the same way. The three must agree, or a
  // recorded request would not match when it is sent again.
  RecordedExchange ex{req.method, req.target.empty() ? req.path : req.target, "", {}, req.body, answer};
  // The verdict is no part of the file format; EncodeExchange writes only the answer's status,
  // headers and body.
  ex.answer.verdict.clear();
  if (auto it = req.headers.find(backend::kCallerHeader); it != req.headers.end()) ex.caller = it->second;
  // DecodeExchange accepts these two request headers and no others, so a name added here must be
  // added there too.
  for (const char* name : {"Content-Type", "Accept"}) {
    if (auto it = req.headers.find(name); it != req.headers.end()) ex.request_headers[name] = it->second;
  }
  return ex;
}

// Builds the text by hand and indents it at the end. Method, path and status are written even when
// empty or zero, so the optional parts after them can each begin with a comma.
std::string EncodeExchange(const RecordedExchange& ex) {
  std::string out = "{\"request\":{\"method\":";
  json::AppendString(out, ex.method);
  out += ",\"path\":";
  json::AppendString(out, ex.path);
  if (!ex.caller.empty()) {
    out += ",\"caller\":";
    json::AppendString(out, ex.caller);
  }
  AppendHeaders(out, ex.request_headers);
  AppendBody(out, ex.request_body);
  out += "},\"answer\":{\"status\":" + std::to_string(ex.answer.status);
  AppendHeaders(out, ex.answer.headers);
  AppendBody(out, ex.answer.body);
  out += "}}";
  return tools::Reformat(out, 2).value() + "\n";
}

// Checks the whole text as JSON once, and the helpers then work on views into it. The result is
// filled in only after every check has passed, and errors name the member at fault.
Result<RecordedExchange> DecodeExchange(std::string_view text) {
  if (Error err = json::Check(text)) return Error::Wrap("not JSON: ", err);
  // Text that passed the check holds a value, so a character other than white space is found and
  // `start` is a real position.
  size_t start = text.find_first_not_of(" \t\r\n");
  Result<std::map<std::string, std::string_view>> top =
      ObjectOf(text.substr(start), "", {"request", "answer"});
  if (!top.ok()) return Error::New("must be an object with request and answer");
  for (const char* key : {"request", "answer"}) {
    if (!top->contains(key)) return Error::New(std::string(key) + ": missing");
  }
  RecordedExchange ex;
  auto req = ObjectOf(top->at("request"), "request",
                      {"method", "path", "caller", "headers", "body", "body_text", "body_base64"});
  if (!req.ok()) return req.error();
  Result<std::string> method = StringOf(*req, "method", "request", true);
  Result<std::string> path = StringOf(*req, "path", "request", true);
  Result<std::string> caller = StringOf(*req, "caller", "request", false);
  Result<backend::HeaderMap> req_headers = HeadersOf(*req, "request", {"Content-Type", "Accept"});
  Result<std::string> req_body = BodyOf(*req, "request");
  // All five fields are parsed before their errors are looked at, so the first in this order is
  // the one reported.
  for (const Error* err :
       {&method.error(), &path.error(), &caller.error(), &req_headers.error(), &req_body.error()}) {
    if (*err) return *err;
  }
  if (method->empty()) return Error::New("request.method: empty");
  if (!path->starts_with('/')) return Error::New("request.path: must start with /");

  auto answer =
      ObjectOf(top->at("answer"), "answer", {"status", "headers", "body", "body_text", "body_base64"});
  if (!answer.ok()) return answer.error();
  auto status = answer->find("status");
  if (status == answer->end()) return Error::New("answer.status: missing");
  // The kind is tested first so that a status in quotes, such as "200", is refused and not read as
  // a number.
  Result<int64_t> code = json::KindOf(status->second) == json::Kind::kNumber
                             ? json::ParseInt64(status->second)
                             : Error::New("not a number");
  if (!code.ok() || *code < 200 || *code > 599) {
    return Error::New("answer.status: must be a whole number from 200 to 599");
  }
  Result<backend::HeaderMap> answer_headers = HeadersOf(*answer, "answer", {"Content-Type", "Retry-After"});
  if (!answer_headers.ok()) return answer_headers.error();
  Result<std::string> answer_body = BodyOf(*answer, "answer");
  if (!answer_body.ok()) return answer_body.error();

  ex.method = std::move(*method);
  ex.path = std::move(*path);
  ex.caller = std::move(*caller);
  ex.request_headers = std::move(*req_headers);
  ex.request_body = std::move(*req_body);
  ex.answer.status = static_cast<int>(*code);
  ex.answer.headers = std::move(*answer_headers);
  ex.answer.body = std::move(*answer_body);
  return ex;
}

// Number 7 with GET and /v1/users/42?x=1 gives 000007-get-42.json; the path / gives
// 000007-get.json. The number is padded to six digits but may grow longer, which is why
// RecordingFiles sorts by value and not by text.
std::string RecordingName(uint64_t n, const RecordedExchange& ex) {
  char number[24];
  snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(n));
  std::string_view path = ex.path;
  path = path.substr(0, path.find('?'));
  while (path.ends_with('/')) path.remove_suffix(1);
  // NamePart drops slashes and dots, so nothing in a request's path can lead the file name out of
  // the folder. If the path holds no slash, rfind's npos plus 1 wraps to 0 and the whole of it is
  // used.
  std::string last = NamePart(path.substr(path.rfind('/') + 1));
  std::string method = NamePart(ex.method);
  return std::string(number) + "-" + (method.empty() ? "request" : method) +
         (last.empty() ? "" : "-" + last) + ".json";
}

// Numbering goes on after the highest number in the folder: with 000003 and 000007 there the next
// is 8, and an empty folder starts at 1. Names without a number count as 0.
Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& dir) {
  // Only a folder made here gets its mode set; one that exists already keeps the mode it has.
  if (mkdir(dir.c_str(), 0700) == 0) {
    // Whatever the umask took away.
    if (chmod(dir.c_str(), 0700) != 0) return SystemError("chmod", errno);
  } else if (errno != EEXIST) {
    return SystemError("mkdir", errno);
  }
  Result<std::vector<std::string>> names = RecordingFiles(dir);
  if (!names.ok()) return names.error();
  uint64_t highest = 0;
  for (const std::string& name : *names) highest = std::max(highest, LeadingNumber(name));
  return std::unique_ptr<Recorder>(new Recorder(dir, highest + 1));
}

namespace {

// The first member that `back`, `ex` as the loader reads it back, does not
// hold as `ex` does, or empty. Strings are JSON, so bytes that are not UTF-8
// (in a header value, say) come back as U+FFFD; bodies are kept byte for byte.
std::string FirstChanged(const RecordedExchange& ex, const RecordedExchange& back) {
  if (back.method != ex.method) return "request.method";
  if (back.path != ex.path) return "request.path";
  if (back.caller != ex.caller) return "request.caller";
  if (back.request_headers != ex.request_headers) return "request.headers";
  if (back.request_body != ex.request_body) return "request.body";
  if (back.answer.status != ex.answer.status) return "answer.status";
  if (back.answer.headers != ex.answer.headers) return "answer.headers";
  if (back.answer.body != ex.answer.body) return "answer.body";
  return "";
}

}  // namespace

// Writes to a hidden temporary file, syncs it, and only then gives it its final name, so a reader
// of the folder finds a recording whole or not at all. Returns the name without the folder.
Result<std::string> Recorder::Write(const RecordedExchange& ex) {
  std::string text = EncodeExchange(ex);
  // What is recorded must replay, as it came: an exchange the loader would
  // refuse (an answer status or a header value it does not take), or read
  // back otherwise, is not written.
  Result<RecordedExchange> back = DecodeExchange(text);
  if (!back.ok()) return Error::Wrap("replay would refuse it: ", back.error());
  // Decoding without an error is not enough: a header value with a broken UTF-8 byte decodes well
  // but holds U+FFFD in its place, and only this comparison shows it.
  if (std::string changed = FirstChanged(ex, *back); !changed.empty()) {
    return Error::New("replay would not give back " + changed + " as it came (bytes that are not UTF-8)");
  }
  std::string tmp = dir_ + "/.tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 600
  if (fd < 0) return SystemError("create a temporary file", errno);
  Error err = WriteAll(fd, text);
  if (!err && fsync(fd) != 0) err = SystemError("fsync", errno);
  // The descriptor is closed even after a failed write or sync, and the earlier error is the one
  // kept.
  if (close(fd) != 0 && !err) err = SystemError("close", errno);
  std::string name;
  // link fails with EEXIST where rename would overwrite, so a name taken since Open, say by
  // another process, costs one number and the next is tried. An earlier error keeps the loop from
  // running at all.
  while (!err) {
    name = RecordingName(next_++, ex);
    if (link(tmp.c_str(), (dir_ + "/" + name).c_str()) == 0) break;
    if (errno != EEXIST) err = SystemError("link", errno);
  }
  // Needed on success as well as on failure: after link the file has two names, and the recording
  // lives on under the final one.
  unlink(tmp.c_str());
  if (err) return err;
  return name;
}

// Removes just what RecordingFiles lists, leaving the folder and other files in place. A missing
// folder counts as nothing to remove. On an error `removed` holds the number dealt with before it.
Error RemoveRecordings(const std::string& dir, size_t* removed) {
  *removed = 0;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) return Error();
  Result<std::vector<std::string>> names = RecordingFiles(dir);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    // A file that has vanished since the listing is counted like one removed here.
    if (unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT) {
      return Error::Wrap(name + ": ", SystemError("remove", errno));
    }
    ++*removed;
  }
  return Error();
}

// A file that cannot be read or decoded is noted in `skipped` and the rest still load; only a
// folder that cannot be listed fails the call. `skipped` must not be null, while `listed` may be.
Result<std::unique_ptr<Recordings>> Recordings::Load(const std::string& dir,
                                                     std::vector<std::string>* skipped,
                                                     std::vector<Listed>* listed) {
  Result<std::vector<std::string>> names = RecordingFiles(dir);
  if (!names.ok()) return Error::Wrap(dir + ": ", names.error());
  auto out = std::make_unique<Recordings>();
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    Result<std::string> text = ReadFile(path, kMaxRecordingFile);
    Result<RecordedExchange> ex = text.ok() ? DecodeExchange(*text) : Result<RecordedExchange>(text.error());
    if (!ex.ok()) {
      skipped->push_back(path + ": " + ex.error().message());
      continue;
    }
    // Has to come before Add, which moves the exchange away.
    if (listed != nullptr) listed->push_back(Listed{name, *ex});
    out->Add(name, std::move(*ex));
  }
  return out;
}

void Recordings::Add(std::string file, RecordedExchange ex, bool answered) {
  std::lock_guard<std::mutex> lock(mu_);
  // Caller and request headers are not in the key, so requests that differ only there share one
  // entry. Since the body is in match form, so do JSON bodies that differ only in spacing or
  // member order.
  Entry& e = entries_[Key(std::move(ex.method), std::move(ex.path), MatchForm(ex.request_body))];
  e.answers.emplace_back(std::move(file), std::move(ex.answer));
  // Counts this answer as already handed out. After two exchanges of one key are added this way
  // `asked` is 2, so the next Find is the third and gives the second answer instead of starting
  // again at the first.
  if (answered) ++e.asked;
  ++size_;
}

// Counts exchanges, not distinct requests: three answers to one request make 3.
size_t Recordings::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

std::optional<Recordings::Found> Recordings::Find(const IncomingRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(Key(req.method, req.target.empty() ? req.path : req.target, MatchForm(req.body)));
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  size_t nth = ++e.asked;
  // Once the answers run out, the last one repeats: with three recorded, the second request gets
  // index 1, and the third and fifth both get index 2. `answers` is not empty, since Add creates
  // an entry and fills it under one lock.
  const auto& [file, answer] = e.answers[std::min(nth, e.answers.size()) - 1];
  return Found{answer, file, nth, e.answers.size()};
}

// Meant for a request that Find has no entry for. It names up to `n` files, best first, but works
// out the difference for the best one alone.
Recordings::Miss Recordings::Closest(const IncomingRequest& req, size_t n) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  const std::string body = MatchForm(req.body);
  struct Candidate {
    int same;  // 2 for the same path, 1 more for the same method
    size_t common;
    const std::string* file;
    const Key* key;
  };
  std::vector<Candidate> candidates;
  // Held until the return, because the candidates point at keys and file names inside entries_.
  // The request's body is brought into match form before the lock is taken.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, entry] : entries_) {
    const auto& [method, path, recorded] = key;
    candidates.push_back({(path == target ? 2 : 0) + (method == req.method ? 1 : 0),
                          CommonStart(recorded, body), &entry.answers.front().first, &key});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // a and b change places for `same` and `common`, so larger values sort first, while file names
    // stay ascending to settle ties. The path weighs more than the method: same path with another
    // method scores 2, same method with another path 1.
    return std::tie(b.same, b.common, *a.file) < std::tie(a.same, a.common, *b.file);
  });
  Miss out;
  for (size_t i = 0; i < candidates.size() && i < n; ++i) out.closest.push_back(*candidates[i].file);
  if (candidates.empty()) return out;
  const auto& [method, path, recorded] = *candidates.front().key;
  // Only the first mismatch is described, in the order method, path, body; a body is compared only
  // when the other two agree.
  if (method != req.method) {
    FindDifference("method", method, req.method, out);
  } else if (path != target) {
    FindDifference("path", path, target, out);
  } else {
    FindDifference("body", recorded, body, out);
    // An empty body is reported as absent, so the message says that one side lacks it and does not
    // quote an empty value.
    out.in_recording = out.in_recording && !recorded.empty();
    out.in_request = out.in_request && !body.empty();
  }
  return out;
}

// `miss` must come from Closest for this same request, as its difference is taken to be about
// closest.front(). The same facts go out twice: as JSON members in the body and as one line of
// text in the verdict.
Answer NoRecording(const IncomingRequest& req, const Recordings::Miss& miss) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  const std::vector<std::string>& closest = miss.closest;
  // May be shorter than the body; the size comparison below decides whether "..." follows. The
  // "body_start" member carries the same cut text without that mark.
  std::string_view start = Cut(req.body, kQuotedBodyBytes);

  std::string message = "no recording of " + req.method + " " + target;
  message += req.body.empty() ? std::string(" without a body") : " with the body " + std::string(start);
  if (start.size() < req.body.size()) message += "...";
  message += "; closest: ";
  for (size_t i = 0; i < closest.size(); ++i) message += (i > 0 ? ", " : "") + closest[i];
  if (closest.empty()) message += "none";
  const std::string difference = closest.empty() ? "" : Describe(closest.front(), miss);
  if (!difference.empty()) message += "; " + difference;
  Answer a{404, "{\"error\":\"no_recording\",\"message\":", ""};
  json::AppendString(a.body, message);
  a.body += ",\"method\":";
  json::AppendString(a.body, req.method);
  a.body += ",\"path\":";
  json::AppendString(a.body, target);
  a.body += ",\"body_start\":";
  json::AppendString(a.body, start);
  a.body += ",\"closest\":[";
  for (size_t i = 0; i < closest.size(); ++i) {
    if (i > 0) a.body += ',';
    json::AppendString(a.body, closest[i]);
  }
  a.body += "]";
  if (!difference.empty()) {
    a.body += ",\"difference\":{\"file\":";
    json::AppendString(a.body, closest.front());
    a.body += ",\"field\":";
    json::AppendString(a.body, miss.field);
    // An offset means something only when both sides hold a value. The two quotes below are cut
    // around the same offset, so they show the same stretch of each value.
    if (miss.in_recording && miss.in_request)
      a.body += ",\"first_differing_byte\":" + std::to_string(miss.offset);
    if (miss.in_recording) {
      a.body += ",\"recorded\":";
      json::AppendString(a.body, Cut(miss.recorded, kQuotedFieldBytes, miss.offset));
    }
    if (miss.in_request) {
      a.body += ",\"asked\":";
      json::AppendString(a.body, Cut(miss.asked, kQuotedFieldBytes, miss.offset));
    }
    a.body += "}";
  }
  a.body += "}";
  a.headers["Content-Type"] = "application/json";
  a.verdict = "no recording; closest:";
  for (const std::string& file : closest) a.verdict += " " + file;
  if (closest.empty()) a.verdict += " none";
  if (!difference.empty()) a.verdict += "; " + difference;
  return a;
}

}  // namespace wayfern::devbroker
