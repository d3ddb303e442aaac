/*
 * Answers signed requests for cheatsheets and for reports on how they worked out. Handle first
 * passes a request through Refuse, which counts it and may turn it away, then sends it by path to
 * Ask or ReportOutcome. Ask looks the task up in the catalog, charges the caller's budget for a
 * cheatsheet new to the broker and issues an id; ReportOutcome accepts only an id the broker still
 * remembers issuing to that same caller. Per-caller state, known cheatsheets and counters are
 * shared between threads under mu_; the catalog and options are const and read without it.
 */
#include "devbroker/broker.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "backend/verify.h"
#include "base/base64.h"
#include "json/json.h"

namespace wayfern::devbroker {
namespace {

// An error answer of the form {"error": code, "message": message}, with the message doubling as
// the log verdict. Both go through json::AppendString because a message may carry text from the
// request, such as the path in a 404.
Answer Fail(int status, std::string_view code, const std::string& message) {
  Answer a{status, "{\"error\":", message};
  json::AppendString(a.body, code);
  a.body += ",\"message\":";
  json::AppendString(a.body, message);
  a.body += '}';
  return a;
}

// A 200 answer without a cheatsheet: {"status", "error": {"message", ...}},
// `more` holding further members of "error", each led by a comma.
Answer Miss(std::string_view status, const std::string& message, std::string_view more = "") {
  Answer a;
  a.body = "{\"status\":";
  json::AppendString(a.body, status);
  a.body += ",\"error\":{\"message\":";
  json::AppendString(a.body, message);
  // `more` goes in as raw JSON, so whoever builds it must have escaped it already. Passing
  // ,"retry_after":50 makes that a sibling of "message" inside "error".
  a.body += more;
  a.body += "}}";
  a.verdict = std::string(status) + ": " + message;
  return a;
}

// "1st", "2nd", "3rd", "4th", ... "11th", "12th", "13th", "21st".
std::string Ordinal(int64_t n) {
  const char* suffix = "th";
  // 11 to 13 keep "th" in every hundred: 112 leaves 12 and stays "112th", while 122 leaves 22,
  // passes the test and becomes "122nd".
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

// A fresh random id in the 8-4-4-4-12 hex form of a version 4 UUID.
std::string NewId() {
  unsigned char b[16];
  // RAND_bytes returns 1 on success only; going on after a failure would build an id from
  // uninitialised bytes.
  if (RAND_bytes(b, sizeof b) != 1) abort();
  // The high half of byte 6 is the version, 4, and the top two bits of byte 8 are the variant,
  // binary 10: 0xab becomes 0x4b in the first, 0xff becomes 0xbf in the second.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

// The members of a request body that must be a JSON object; the last of
// duplicate keys wins.
Result<std::map<std::string, std::string_view>> BodyObject(std::string_view body) {
  // For a blank body find_first_not_of gives npos, which min turns into body.size(), so substr
  // yields an empty view instead of throwing.
  std::string_view trimmed = body.substr(std::min(body.size(), body.find_first_not_of(" \t\r\n")));
  if (!json::Valid(body) || json::KindOf(trimmed) != json::Kind::kObject) {
    return Error::New("the body must be a JSON object");
  }
  std::map<std::string, std::string_view> fields;
  std::vector<json::Member> members = json::Members(body).value();
  // The values stay undecoded JSON text, held as views: a string still has its quotes, and the
  // body must outlive the map.
  for (const json::Member& m : members) fields[m.key] = m.value;
  return fields;
}

// A string field: absent and null give "", any other kind is an error.
Result<std::string> StringField(const std::map<std::string, std::string_view>& fields,
                                const std::string& key) {
  auto it = fields.find(key);
  // This compares raw JSON, so the string "null", which carries its quotes, is not taken for the
  // literal.
  if (it == fields.end() || it->second == "null") return std::string();
  if (json::KindOf(it->second) != json::Kind::kString) return Error::New(key + " must be a string");
  return json::DecodeString(it->second);
}

// The variants as assumed: the caller's own, with auth_state logged_out
// unless it says otherwise.
std::string VariantsAssumed(std::string_view variants) {
  std::string out = "{\"auth_state\":\"logged_out\"}";
  if (variants.empty()) return out;
  bool has_auth_state = false;
  std::vector<json::Member> members = json::Members(variants).value();
  // Only the key counts, so an auth_state the caller gave stands whatever its value, even null.
  for (const json::Member& m : members) has_auth_state |= m.key == "auth_state";
  std::string given;
  (void)json::AppendCompact(given, variants);  // valid: it is part of a valid body
  if (has_auth_state) return given;
  // Splicing in an empty object would leave a comma with no member after it.
  if (given == "{}") return out;
  // The default loses its closing brace and the caller's object its opening one: with
  // {"theme":"dark"} the result is {"auth_state":"logged_out","theme":"dark"}.
  out.pop_back();
  return out + "," + given.substr(1);
}

// Each part starts with a comma and the enclosing object is left open, so `out` must already hold
// a member and the caller adds the last brace. A shortcut or procedure the sheet lacks is left
// out, not written empty.
void AppendCheatsheet(std::string& out, const Cheatsheet& sheet) {
  out += ",\"title\":";
  json::AppendString(out, sheet.title);
  if (!sheet.shortcut_template.empty()) {
    out += ",\"shortcut\":{\"template\":";
    json::AppendString(out, sheet.shortcut_template);
    out += ",\"slots\":{";
    for (auto it = sheet.slots.begin(); it != sheet.slots.end(); ++it) {
      if (it != sheet.slots.begin()) out += ',';
      json::AppendString(out, it->first);
      out += ':';
      json::AppendString(out, it->second);
    }
    out += "}}";
  }
  if (!sheet.steps.empty()) {
    out += ",\"ui_procedure\":{\"steps\":[";
    for (size_t i = 0; i < sheet.steps.size(); ++i) {
      const Step& step = sheet.steps[i];
      if (i > 0) out += ',';
      out += "{\"step\":" + std::to_string(i + 1) + ",\"action\":";
      json::AppendString(out, step.action);
      if (step.irreversible) out += ",\"irreversible\":true";
      if (step.requires_user_input) out += ",\"requires_user_input\":true";
      out += '}';
    }
    out += "]}";
  }
}

}  // namespace

bool IsCallerValue(std::string_view caller) {
  std::string key;
  // 43 base64 characters carry 258 bits: 32 bytes and two spare bits. The length is tested first,
  // so a value of another size is never decoded.
  return caller.size() == 43 && base64::Decode(caller, base64::Padding::kUnpadded, &key) && key.size() == 32;
}

std::optional<Answer> Broker::Unavailable(int64_t now_unix) {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The count is copied while the lock is held, so requests arriving together each get their own
    // number and exactly one of them is the n-th.
    n = ++requests_;
  }
  int64_t wait = 0;
  std::string why;
  // The time window comes before the count, but requests inside it are still counted. With
  // unavailable_every at 2 and two requests in the window, the next is number 3 and passes, and
  // number 4 is refused.
  if (now_unix < options_.unavailable_until) {
    wait = options_.unavailable_until - now_unix;
    why = "unavailable for " + std::to_string(wait) + " more s";
  } else if (options_.unavailable_every > 0 && n % static_cast<uint64_t>(options_.unavailable_every) == 0) {
    wait = options_.retry_after_seconds;
    why = "unavailable for every " + Ordinal(options_.unavailable_every) + " request";
  } else {
    return std::nullopt;
  }
  Answer a = Fail(503, "unavailable",
                  "the broker is " + why + "; retry once after " + std::to_string(wait) + " s (Retry-After)");
  a.headers["Retry-After"] = std::to_string(wait);
  a.verdict = why + "; Retry-After " + std::to_string(wait);
  return a;
}

Broker::CallerState& Broker::StateOf(const std::string& caller) {
  auto [it, added] = callers_.try_emplace(caller);
  // Recency is measured in requests, not seconds, so callers seen within the same second can still
  // be put in order.
  it->second.last_seen = requests_;
  if (added && callers_.size() > std::max<size_t>(options_.max_callers, 1)) {
    // A linear search, once per new caller past the bound: cheap beside a
    // signature check at the sizes a local broker sees.
    auto oldest = callers_.end();
    for (auto c = callers_.begin(); c != callers_.end(); ++c) {
      // The caller just added is skipped, which keeps the reference returned below valid. The
      // bound is at least 1, so the map holds two or more callers here and `oldest` is always
      // found.
      if (c != it && (oldest == callers_.end() || c->second.last_seen < oldest->second.last_seen)) oldest = c;
    }
    callers_.erase(oldest);
  }
  return it->second;
}

int64_t Broker::TakeNew(const std::string& caller, const Cheatsheet& sheet, int64_t now_unix) {
  std::lock_guard<std::mutex> lock(mu_);
  // A cheatsheet is recognised by its address, which holds for the broker's life because catalog_
  // is const.
  if (known_.contains(&sheet)) return 0;
  if (options_.new_per_minute > 0) {
    std::deque<int64_t>& times = StateOf(caller).synthesised;
    while (!times.empty() && times.front() <= now_unix - 60) times.pop_front();
    // The front is the oldest charge still inside the 60 seconds, so the next to free a place.
    // With a limit of 1 and a charge at second 0, an ask at second 59 gets 0 + 60 - 59 = 1, and
    // one at second 60 finds the charge dropped. A refused ask records no time, so retrying early
    // does not lengthen the wait.
    if (times.size() >= static_cast<size_t>(options_.new_per_minute)) return times.front() + 60 - now_unix;
    times.push_back(now_unix);
  }
  if (!sheet.invalid) known_.insert(&sheet);
  return 0;
}

std::optional<Answer> Broker::Refuse(const Request& req, int64_t now_unix) {
  // This comes before the signature check, so unsigned requests count too. Counting is a side
  // effect: a request passed to Refuse and then to Handle is counted twice.
  if (std::optional<Answer> busy = Unavailable(now_unix)) return *busy;
  if (Error err = backend::VerifyRequest({.method = req.method, .path = req.path, .body = req.body}, req.headers,
                                         now_unix, options_.max_skew_seconds)) {
    return Fail(401, "unauthorized", err.message());
  }
  // at() throws when the header is missing, so this line relies on VerifyRequest having refused
  // such a request.
  const std::string& caller = req.headers.at(backend::kCallerHeader);
  if (!options_.allowed.empty() && !options_.allowed.contains(caller)) {
    return Fail(401, "unauthorized", "caller not allowed");
  }
  return std::nullopt;
}

Answer Broker::Handle(const Request& req, int64_t now_unix) {
  // The endpoint is looked at only after these checks, so an unsigned request for an unknown path
  // gets a 401, not a 404.
  if (std::optional<Answer> refused = Refuse(req, now_unix)) return *refused;
  const std::string& caller = req.headers.at(backend::kCallerHeader);

  std::string_view path = req.path;
  if (!path.starts_with(options_.prefix)) return Fail(404, "not_found", "no endpoint at " + req.path);
  // What remains must match an endpoint exactly: under the prefix "/a", the path "/ab/v1/ask"
  // leaves "b/v1/ask" and is a 404.
  path.remove_prefix(options_.prefix.size());
  if (path != "/v1/ask" && path != "/v1/outcomes")
    return Fail(404, "not_found", "no endpoint at " + req.path);
  if (req.method != "POST") return Fail(405, "method_not_allowed", req.path + " takes POST only");
  return path == "/v1/ask" ? Ask(caller, req.body, now_unix) : ReportOutcome(caller, req.body);
}

// A malformed body is a 400; from the lookup on, every answer is a 200 whose "status" member tells
// how it went.
Answer Broker::Ask(const std::string& caller, std::string_view body, int64_t now_unix) {
  Result<std::map<std::string, std::string_view>> fields = BodyObject(body);
  if (!fields.ok()) return Fail(400, "bad_request", fields.error().message());
  Result<std::string> site = StringField(*fields, "site");
  Result<std::string> task = StringField(*fields, "task");
  Result<std::string> hint = StringField(*fields, "scopeHint");
  for (const auto* r : {&site, &task, &hint}) {
    if (!r->ok()) return Fail(400, "bad_request", r->error().message());
  }
  if (site->empty() || task->empty()) return Fail(400, "bad_request", "site and task are required");
  std::string_view variants;
  if (auto it = fields->find("variants"); it != fields->end() && it->second != "null") {
    if (json::KindOf(it->second) != json::Kind::kObject)
      return Fail(400, "bad_request", "variants must be an object");
    variants = it->second;
  }
  Result<SiteRef> ref = ParseSite(*site);
  if (!ref.ok()) return Fail(400, "bad_request", ref.error().message());

  Lookup found = Find(catalog_, *ref, *task, *hint);
  switch (found.status) {
    case Lookup::Status::kSiteNotSupported: return Miss("site_not_supported", found.message);
    case Lookup::Status::kNoUsefulData: return Miss("no_useful_data", found.message);
    case Lookup::Status::kAmbiguousScope: {
      std::string options = ",\"scope_options\":[";
      for (const Surface& s : found.site->surfaces) {
        if (&s != &found.site->surfaces[0]) options += ',';
        options += "{\"pattern\":";
        json::AppendString(options, s.pattern);
        options += ",\"description\":";
        json::AppendString(options, s.description);
        options += '}';
      }
      return Miss("ambiguous_scope", found.message, options + "]");
    }
    case Lookup::Status::kOk: break;
  }

  const std::string where = found.site->site + found.surface->pattern + " (" + found.sheet->title + ")";
  // The charge comes before the look at `invalid`, so an invalid cheatsheet uses up budget, and a
  // caller with none left is told rate_limited instead of synth_invalid.
  if (int64_t wait = TakeNew(caller, *found.sheet, now_unix); wait > 0) {
    return Miss("rate_limited",
                "new cheatsheets are limited to " + std::to_string(options_.new_per_minute) +
                    " a minute for each caller, and the one for " + where +
                    " would be new; known ones still answer; retry after " + std::to_string(wait) + " s",
                ",\"retry_after\":" + std::to_string(wait));
  }
  if (found.sheet->invalid) {
    return Miss("synth_invalid",
                "the cheatsheet synthesised for " + where + " failed validation; browse it manually");
  }

  std::string id = NewId();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock was free since TakeNew, so another caller may have pushed this one out meanwhile;
    // StateOf then makes its state anew.
    CallerState& state = StateOf(caller);
    state.ids.push_back(id);
    state.id_set.insert(id);
    // ids and id_set must change together. The set is erased first because front() refers into the
    // deque. With a limit of 2 the third id pushes out the first, and the floor of 1 keeps the id
    // just issued.
    if (state.ids.size() > std::max<size_t>(options_.max_ids_per_caller, 1)) {
      state.id_set.erase(state.ids.front());
      state.ids.pop_front();
    }
    ++issued_;
  }
  Answer a;
  a.body = "{\"status\":\"ok\",\"id\":\"" + id + "\",\"site\":";
  json::AppendString(a.body, found.site->site);
  if (!found.surface->pattern.empty()) {
    a.body += ",\"scope\":";
    json::AppendString(a.body, found.surface->pattern);
  }
  AppendCheatsheet(a.body, *found.sheet);
  a.body += ",\"variants_assumed\":" + VariantsAssumed(variants) + "}";
  a.verdict = "ok " + id + " " + found.site->site + found.surface->pattern + ": " + found.sheet->title;
  return a;
}

Answer Broker::ReportOutcome(const std::string& caller, std::string_view body) {
  Result<std::map<std::string, std::string_view>> fields = BodyObject(body);
  if (!fields.ok()) return Fail(400, "bad_request", fields.error().message());
  Result<std::string> envelope_id = StringField(*fields, "envelope_id");
  if (!envelope_id.ok() || envelope_id->empty()) {
    return Fail(400, "bad_request", "envelope_id (a string) is required");
  }
  auto success = fields->find("success");
  // The comparison is with raw JSON, so "true" as a string is refused along with a missing member.
  if (success == fields->end() || (success->second != "true" && success->second != "false")) {
    return Fail(400, "bad_request", "success (true or false) is required");
  }
  auto evidence = fields->find("evidence");

  const std::string id = NewId();
  const bool succeeded = success->second == "true";
  {
    std::lock_guard<std::mutex> lock(mu_);
    // find is used instead of StateOf: a caller without state has no ids to report on, and adding
    // it could push another caller out.
    auto state = callers_.find(caller);
    if (state == callers_.end() || !state->second.id_set.contains(*envelope_id)) {
      return Fail(404, "unknown_envelope",
                  "no ask answer with id " + Quote(*envelope_id) + " was issued to this caller");
    }
    // A recorded report keeps the caller among the recent ones; a refused one does not. The id
    // stays known, so a further report on it is recorded and counted as well.
    state->second.last_seen = requests_;
    ++outcomes_;
    if (succeeded) ++successes_;
  }
  Answer a{201, "{\"id\":\"" + id + "\"}", ""};
  // The id the caller gave is quoted unless plain, the evidence is JSON:
  // neither can pass for more of the log line.
  a.verdict = "recorded " + id + " for " + LogValue(*envelope_id) + (succeeded ? " success" : " failure");
  if (evidence != fields->end()) {
    a.verdict += " evidence ";
    (void)json::AppendCompact(a.verdict, evidence->second);
  }
  return a;
}

std::string Broker::Summary() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::to_string(issued_) + " ids issued, " + std::to_string(outcomes_) + " outcomes recorded (" +
         std::to_string(successes_) + " successes)";
}

std::string LogValue(std::string_view value) {
  // An empty value is shown as quotes, since otherwise its field would vanish from the line.
  bool plain = !value.empty();
  for (unsigned char c : value) plain = plain && c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain ? std::string(value) : Quote(value);
}

std::string LogLine(std::string_view method, std::string_view path, const std::string* caller, int status,
                    std::string_view verdict) {
  // Method, path and caller are fields set apart by spaces, hence LogValue. The verdict comes last
  // and may contain spaces, so only its control characters are escaped.
  return LogValue(method) + " " + LogValue(path) + " caller=" + (caller == nullptr ? "-" : LogValue(*caller)) +
         " " + std::to_string(status) + " " + EscapeControls(verdict);
}

std::string Broker::LogLine(const Request& req, const Answer& answer) {
  auto caller = req.headers.find(backend::kCallerHeader);
  // The qualifier is needed because inside the class the plain name finds the member, which hides
  // the free function.
  return devbroker::LogLine(req.method, req.path, caller == req.headers.end() ? nullptr : &caller->second,
                            answer.status, answer.verdict);
}

}  // namespace wayfern::devbroker
