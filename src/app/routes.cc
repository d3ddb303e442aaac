#include "app/routes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "app/help.h"
#include "base/context.h"
#include "json/json.h"

namespace wayfern::app {

const std::vector<RouteEntry>& RouteTable() {
  // The bodyParams lists are kept in byte order; the order does not reach the wire.
  static const std::vector<RouteEntry>* const kTable = new std::vector<RouteEntry>{
      {"wayfern.ask",
       {.method = "POST",
        .pathTmpl = "/v1/ask",
        .bodyVerb = true,
        .pathParams = {},
        .rawPathParams = {},
        .queryParams = {},
        .bodyParams = {"scopeHint", "site", "task", "variants"},
        .headerParams = {}},
       "60s"},
      {"wayfern.report_outcome",
       {.method = "POST",
        .pathTmpl = "/v1/outcomes",
        .bodyVerb = true,
        .pathParams = {},
        .rawPathParams = {},
        .queryParams = {},
        .bodyParams = {"envelope_id", "evidence", "success"},
        .headerParams = {}},
       "60s"},
  };
  return *kTable;
}

Result<FieldMap> objectFields(std::string_view raw) {
  FieldMap fields;
  if (raw.empty()) return fields;
  Result<std::vector<json::Member>> members = json::Members(raw);
  if (!members.ok()) return Error::Wrap("payload must be a JSON object: ", members.error());
  for (json::Member& m : *members) fields[std::move(m.key)] = m.value;
  return fields;
}

namespace {

// Bytes a path segment carries as they are; every other byte is %XX.
bool KeptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EscapeSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (KeptInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Every occurrence of `from` in `s`, left to right and without overlaps,
// replaced by `to`; the inserted text is not scanned again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  return out;
}

Error Substitute(std::string& path, const std::string& name, bool escape, FieldMap& fields) {
  auto it = fields.find(name);
  if (it == fields.end()) return Error::New("missing required path parameter " + Quote(name));
  std::string text = jsonScalar(it->second);
  if (text.empty()) return Error::New("path parameter " + Quote(name) + " must not be empty");
  if (escape) text = EscapeSegment(text);
  path = ReplaceAll(path, "{" + name + "}", text);
  fields.erase(it);
  return Error();
}

std::string_view TrimJSONSpace(std::string_view v) {
  while (!v.empty() && json::IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && json::IsSpace(v.back())) v.remove_suffix(1);
  return v;
}

// Moves each field named in `names` that `fields` holds into the result, as
// `as` gives it: scalar text for a header or the query, the raw value for the
// body. Absent names are skipped.
template <typename Value, typename As>
std::map<std::string, Value> TakeFields(const std::vector<std::string>& names, FieldMap& fields, As as) {
  std::map<std::string, Value> taken;
  for (const std::string& name : names) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    taken[name] = as(it->second);
    fields.erase(it);
  }
  return taken;
}

std::string_view Raw(std::string_view v) { return v; }

// A child of `parent` that is done `timeout` from now at the latest; a
// timeout too large for the clock means no deadline of its own.
ContextPtr DeriveDeadline(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  using Clock = Context::Clock;
  Clock::time_point now = Clock::now();
  auto d = std::chrono::duration_cast<Clock::duration>(timeout);
  if (d > Clock::time_point::max() - now) return Context::WithCancel(parent);
  return Context::WithDeadline(parent, now + d);
}

// Releases a derived context on every way out of a scope.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ~ReleaseOnExit() { ctx_->Cancel(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  ContextPtr ctx_;
};

}  // namespace

Result<std::string> fillPath(std::string_view tmpl, const std::vector<std::string>& pathParams,
                             const std::vector<std::string>& rawPathParams, FieldMap& fields) {
  std::string path(tmpl);
  for (const std::string& name : pathParams) {
    if (Error err = Substitute(path, name, true, fields)) return err;
  }
  for (const std::string& name : rawPathParams) {
    if (Error err = Substitute(path, name, false, fields)) return err;
  }
  return path;
}

std::string jsonScalar(std::string_view v) {
  if (json::Valid(v)) {
    std::string_view t = TrimJSONSpace(v);
    switch (json::KindOf(t)) {
      case json::Kind::kString: return json::DecodeString(t);
      case json::Kind::kNull: return std::string();
      default: break;
    }
  }
  return std::string(v);
}

Result<std::string> EncodeBody(const FieldMap& fields) {
  // Sized once for the common case of nothing to escape.
  size_t size = 2;
  for (const auto& [key, value] : fields) size += key.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (const auto& [key, value] : fields) {  // std::map orders keys by unsigned byte
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out.push_back(':');
    if (Error err = json::AppendCompact(out, value)) return err;
  }
  out.push_back('}');
  return out;
}

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1'000},        {"\xc2\xb5s", 1'000},  // µs, MICRO SIGN
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view literal) {
  // Magnitudes are summed as unsigned values up to 2^63, the size of the most
  // negative duration; a positive one must stay below it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Error::New("invalid duration " + Quote(literal)); };

  std::string_view s = literal;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool has_whole = i > 0;
    s.remove_prefix(i);

    // Up to 18 fraction digits count; further ones are below a nanosecond
    // even in hours and are read and dropped.
    uint64_t frac = 0, scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (scale < 1'000'000'000'000'000'000u) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      has_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_frac) return invalid();

    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Error::New("missing unit in duration " + Quote(literal));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* u = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == name) u = &candidate;
    }
    if (u == nullptr) return Error::New("unknown unit " + Quote(name) + " in duration " + Quote(literal));

    if (whole > kLimit / u->ns) return invalid();
    uint64_t v = whole * u->ns;
    v += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * u->ns / scale);
    if (v > kLimit) return invalid();
    total += v;
    if (total > kLimit) return invalid();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::chrono::nanoseconds dur(std::string_view s) {
  Result<std::chrono::nanoseconds> d = ParseDuration(s);
  if (d.ok()) return *d;
  // A fault of the program, not of its input or environment: no dated log
  // line, and a status of its own.
  std::string msg =
      "wayfern-app: bad generated duration " + std::string(s) + ": " + d.error().message() + "\n";
  for (size_t done = 0; done < msg.size();) {
    ssize_t n = write(STDERR_FILENO, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _exit(2);
}

ipc::Handler forward(route r, std::chrono::nanoseconds timeout, std::shared_ptr<const backend::Client> c) {
  return [r = std::move(r), timeout, c = std::move(c)](const ContextPtr& ctx,
                                                       const ipc::Envelope& req) -> Result<ipc::Payload> {
    Result<FieldMap> parsed = objectFields(req.Payload);
    if (!parsed.ok()) return parsed.error();
    FieldMap& fields = *parsed;

    // A field goes to the first of path, raw path, headers, query and body
    // that names it; what is left goes to the body or the query.
    Result<std::string> path = fillPath(r.pathTmpl, r.pathParams, r.rawPathParams, fields);
    if (!path.ok()) return path.error();
    backend::HeaderMap headers = TakeFields<std::string>(r.headerParams, fields, jsonScalar);
    std::map<std::string, std::string> query = TakeFields<std::string>(r.queryParams, fields, jsonScalar);
    FieldMap body_fields = TakeFields<std::string_view>(r.bodyParams, fields, Raw);
    for (auto& [name, value] : fields) {
      if (r.bodyVerb) {
        body_fields.emplace(name, value);
      } else {
        query.emplace(name, jsonScalar(value));
      }
    }

    // The deadline bounds everything from encoding the body to reading the
    // broker's answer, and is released however the call ends.
    ContextPtr call = DeriveDeadline(ctx, timeout);
    ReleaseOnExit release(call);
    std::string body;  // empty: no body
    if (r.bodyVerb || !body_fields.empty()) {
      Result<std::string> encoded = EncodeBody(body_fields);
      if (!encoded.ok()) return encoded.error();
      body = std::move(*encoded);
    }
    // The answer comes back in the form a frame carries, so the frame is
    // written without looking at it again.
    Result<std::string> answer = c->DoCompact(call, r.method, *path, query, headers, body);
    if (!answer.ok()) {
      // An answer the client found too long for a frame ends the connection
      // as any answer too large does.
      if (answer.error().Is(backend::ErrAnswerTooLarge())) return ipc::Payload::TooLarge();
      return answer.error();
    }
    return ipc::Payload::Compact(std::move(*answer));
  };
}

void registerHandlers(ipc::Dispatcher& d, std::shared_ptr<const backend::Client> c,
                      const std::string& version, const std::string& backendURL) {
  for (const RouteEntry& e : RouteTable()) {
    std::chrono::nanoseconds timeout = dur(e.timeout);
    d.Register(e.name, forward(e.r, timeout, c));
  }
  d.Register("wayfern.help", helpHandler(version, backendURL));
}

}  // namespace wayfern::app
