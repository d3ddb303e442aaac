#include "devbroker/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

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
// How much of a body a 404 quotes.
constexpr size_t kQuotedBodyBytes = 120;

void AppendBody(std::string& out, std::string_view body) {
  if (body.empty()) return;
  Result<std::string> compact = tools::Reformat(body, 0);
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
  backend::HeaderMap out;
  auto it = fields.find("headers");
  if (it == fields.end()) return out;
  Result<std::map<std::string, std::string_view>> headers = ObjectOf(it->second, where + ".headers", kept);
  if (!headers.ok()) return headers.error();
  for (const auto& [name, raw] : *headers) {
    Result<std::string> value = StringOf(*headers, name, where + ".headers", true);
    if (!value.ok()) return value.error();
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
    if (c < '0' || c > '9' || n > UINT64_MAX / 20) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The recording files of a folder (*.json, not hidden), in name order.
Result<std::vector<std::string>> RecordingFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return SystemError("open", errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with('.') || !name.ends_with(".json")) continue;
    names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Exchange MakeExchange(const Request& req, const Answer& answer) {
  Exchange ex{req.method, req.target.empty() ? req.path : req.target, "", {}, req.body, answer};
  ex.answer.verdict.clear();
  if (auto it = req.headers.find(backend::kCallerHeader); it != req.headers.end()) ex.caller = it->second;
  for (const char* name : {"Content-Type", "Accept"}) {
    if (auto it = req.headers.find(name); it != req.headers.end()) ex.request_headers[name] = it->second;
  }
  return ex;
}

std::string EncodeExchange(const Exchange& ex) {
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

Result<Exchange> DecodeExchange(std::string_view text) {
  if (Error err = json::Check(text)) return Error::Wrap("not JSON: ", err);
  size_t start = text.find_first_not_of(" \t\r\n");
  Result<std::map<std::string, std::string_view>> top =
      ObjectOf(text.substr(start), "", {"request", "answer"});
  if (!top.ok()) return Error::New("must be an object with request and answer");
  for (const char* key : {"request", "answer"}) {
    if (!top->contains(key)) return Error::New(std::string(key) + ": missing");
  }
  Exchange ex;
  auto req = ObjectOf(top->at("request"), "request",
                      {"method", "path", "caller", "headers", "body", "body_text", "body_base64"});
  if (!req.ok()) return req.error();
  Result<std::string> method = StringOf(*req, "method", "request", true);
  Result<std::string> path = StringOf(*req, "path", "request", true);
  Result<std::string> caller = StringOf(*req, "caller", "request", false);
  Result<backend::HeaderMap> req_headers = HeadersOf(*req, "request", {"Content-Type", "Accept"});
  Result<std::string> req_body = BodyOf(*req, "request");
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

std::string RecordingName(uint64_t n, const Exchange& ex) {
  char number[24];
  snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(n));
  std::string_view path = ex.path;
  path = path.substr(0, path.find('?'));
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string last = NamePart(path.substr(path.rfind('/') + 1));
  std::string method = NamePart(ex.method);
  return std::string(number) + "-" + (method.empty() ? "request" : method) +
         (last.empty() ? "" : "-" + last) + ".json";
}

Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& dir) {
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

Result<std::string> Recorder::Write(const Exchange& ex) {
  std::string text = EncodeExchange(ex);
  std::string tmp = dir_ + "/.tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 600
  if (fd < 0) return SystemError("create a temporary file", errno);
  Error err = WriteAll(fd, text);
  if (!err && fsync(fd) != 0) err = SystemError("fsync", errno);
  if (close(fd) != 0 && !err) err = SystemError("close", errno);
  std::string name;
  while (!err) {
    name = RecordingName(next_++, ex);
    if (link(tmp.c_str(), (dir_ + "/" + name).c_str()) == 0) break;
    if (errno != EEXIST) err = SystemError("link", errno);
  }
  unlink(tmp.c_str());
  if (err) return err;
  return name;
}

Result<std::unique_ptr<Recordings>> Recordings::Load(const std::string& dir) {
  Result<std::vector<std::string>> names = RecordingFiles(dir);
  if (!names.ok()) return Error::Wrap(dir + ": ", names.error());
  auto out = std::make_unique<Recordings>();
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    Result<std::string> text = ReadFile(path, kMaxRecordingFile);
    if (!text.ok()) return Error::Wrap(path + ": ", text.error());
    Result<Exchange> ex = DecodeExchange(*text);
    if (!ex.ok()) return Error::Wrap(path + ": ", ex.error());
    out->Add(name, std::move(*ex));
  }
  return out;
}

void Recordings::Add(std::string file, Exchange ex, bool answered) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[Key(std::move(ex.method), std::move(ex.path), std::move(ex.request_body))];
  e.answers.emplace_back(std::move(file), std::move(ex.answer));
  if (answered) ++e.asked;
  ++size_;
}

size_t Recordings::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

std::optional<Recordings::Found> Recordings::Find(const Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(Key(req.method, req.target.empty() ? req.path : req.target, req.body));
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  size_t nth = ++e.asked;
  const auto& [file, answer] = e.answers[std::min(nth, e.answers.size()) - 1];
  return Found{answer, file, nth, e.answers.size()};
}

std::vector<std::string> Recordings::Closest(const Request& req, size_t n) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  struct Candidate {
    int same;  // 2 for the same path, 1 more for the same method
    size_t common;
    const std::string* file;
  };
  std::vector<Candidate> candidates;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, entry] : entries_) {
    const auto& [method, path, body] = key;
    size_t common =
        std::mismatch(body.begin(), body.begin() + std::min(body.size(), req.body.size()), req.body.begin())
            .first -
        body.begin();
    candidates.push_back(
        {(path == target ? 2 : 0) + (method == req.method ? 1 : 0), common, &entry.answers.front().first});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(b.same, b.common, *a.file) < std::tie(a.same, a.common, *b.file);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < candidates.size() && i < n; ++i) out.push_back(*candidates[i].file);
  return out;
}

Answer NoRecording(const Request& req, const std::vector<std::string>& closest) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  size_t cut = std::min(req.body.size(), kQuotedBodyBytes);
  // Not inside a UTF-8 sequence.
  while (cut > 0 && cut < req.body.size() && (static_cast<unsigned char>(req.body[cut]) & 0xC0) == 0x80)
    --cut;
  std::string_view start = std::string_view(req.body).substr(0, cut);

  std::string message = "no recording of " + req.method + " " + target;
  message += req.body.empty() ? std::string(" without a body") : " with the body " + std::string(start);
  if (cut < req.body.size()) message += "...";
  message += "; closest: ";
  for (size_t i = 0; i < closest.size(); ++i) message += (i > 0 ? ", " : "") + closest[i];
  if (closest.empty()) message += "none";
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
  a.body += "]}";
  a.headers["Content-Type"] = "application/json";
  a.verdict = "no recording; closest:";
  for (const std::string& file : closest) a.verdict += " " + file;
  if (closest.empty()) a.verdict += " none";
  return a;
}

}  // namespace wayfern::devbroker
