#include "app/routes.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/help.h"
#include "base/context.h"
#include "base/duration.h"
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
       kForwardDeadline},
      {"wayfern.report_outcome",
       {.method = "POST",
        .pathTmpl = "/v1/outcomes",
        .bodyVerb = true,
        .pathParams = {},
        .rawPathParams = {},
        .queryParams = {},
        .bodyParams = {"envelope_id", "evidence", "success"},
        .headerParams = {}},
       kForwardDeadline},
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

Result<FieldMap> PayloadFields(const ipc::Envelope& req, const ipc::PayloadState& state, FieldMap& compact) {
  if (!state.split) return objectFields(req.Payload);
  const json::Split& split = *state.split;
  FieldMap fields;
  for (const json::Split::Member& m : split.members) {
    std::string key = json::Split::KeyOf(req.Payload, m);
    fields[key] = json::Split::ValueOf(req.Payload, m);
    compact[std::move(key)] = split.CompactOf(m);
  }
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

Result<std::string> EncodeBody(const FieldMap& fields, const FieldMap& compact) {
  // Sized once: a field already compact takes its compact form's room (longer
  // than the raw value where escapes were added), any other its raw value's,
  // which fits the common case of nothing to escape.
  size_t size = 2;
  for (const auto& [key, value] : fields) {
    auto done = compact.find(key);
    size += key.size() + (done != compact.end() ? done->second.size() : value.size()) + 4;
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (const auto& [key, value] : fields) {  // std::map orders keys by unsigned byte
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out.push_back(':');
    if (auto done = compact.find(key); done != compact.end()) {
      out += done->second;
    } else if (Error err = json::AppendCompact(out, value)) {
      return err;
    }
  }
  out.push_back('}');
  return out;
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
  using ipc::PayloadState;
  return [r = std::move(r), timeout, c = std::move(c)](const ContextPtr& ctx, const ipc::Envelope& req,
                                                       const PayloadState& state) -> Result<ipc::Payload> {
    FieldMap compact;  // the body fields' values in compact form, where ReadFrame split the payload
    Result<FieldMap> parsed = PayloadFields(req, state, compact);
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
      Result<std::string> encoded = EncodeBody(body_fields, compact);
      if (!encoded.ok()) return encoded.error();
      body = std::move(*encoded);
    }
    // The answer comes back in the form a frame carries, so the frame is
    // written without looking at it again.
    Result<std::string> answer = c->DoCompact(
        call, {.method = r.method, .path = *path, .query = std::move(query), .headers = std::move(headers), .body = body});
    if (!answer.ok()) {
      // An answer the client found too long for a frame ends the connection
      // as any answer too large does.
      if (answer.error().Is(backend::ErrAnswerTooLarge())) return ipc::Payload::TooLarge();
      return answer.error();
    }
    return ipc::Payload::Compact(std::move(*answer));
  };
}

std::vector<LocalMethod> LocalMethods(const std::string& version, const std::string& backendURL) {
  std::vector<LocalMethod> methods;
  methods.push_back({"wayfern.help", helpHandler(version, backendURL)});
  return methods;
}

void registerHandlers(ipc::Dispatcher& d, std::shared_ptr<const backend::Client> c,
                      const std::string& version, const std::string& backendURL) {
  for (const RouteEntry& e : RouteTable()) {
    d.Register(e.name, forward(e.r, e.timeout, c));
  }
  for (LocalMethod& m : LocalMethods(version, backendURL)) d.Register(std::move(m.name), std::move(m.handler));
}

}  // namespace wayfern::app
