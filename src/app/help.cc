#include "app/help.h"

#include <memory>
#include <string_view>
#include <utility>

#include "base/url.h"
#include "json/json.h"

namespace wayfern::app {
namespace {

constexpr std::string_view kAppID = "io.orvel.wayfern";

constexpr std::string_view kDescription =
    "Navigation cheatsheets for public websites, so agents run cheaper, faster and more accurately. "
    "Call wayfern.ask with {site, task} before any browser action to get a ready-to-run cheatsheet — "
    "a parameterised URL shortcut and/or a short UI procedure, executed open-loop — instead of "
    "exploring the DOM. Then call wayfern.report_outcome to keep the cheatsheets fresh.";

constexpr std::string_view kAskSummary =
    "Given a site and a plain-English task (e.g. 'find the latest 10-K filing for Acme Corp'), returns "
    "a ready-to-run cheatsheet. Call it BEFORE any browser action on the open web, instead of exploring "
    "the page yourself. On status=ok the answer holds an id plus a shortcut (a URL template with {name} "
    "slots: fill them from your task, then navigate to it) and/or ui_procedure.steps to follow in order. "
    "Execute open-loop: don't snapshot the DOM to re-verify what the cheatsheet already documents; then "
    "call wayfern.report_outcome with the id. A step flagged irreversible → confirm with the user first; "
    "requires_user_input → stop and ask the user (password, payment, personal details). Other statuses: "
    "no_useful_data / site_not_supported / synth_invalid → no cheatsheet, browse manually; "
    "ambiguous_scope → retry with scopeHint; rate_limited → back off until error.retry_after (only "
    "synthesis of NEW cheatsheets is capped; known ones still answer); HTTP 503 → retry once after "
    "Retry-After. Skip it for localhost, RFC1918 IPs and open-ended search with no destination. Put the "
    "intent in task, never a URL.";

constexpr std::string_view kOutcomeSummary =
    "After running a cheatsheet from wayfern.ask, report whether every step ran exactly as written. "
    "Honest results keep the cheatsheets fresh: a failure triggers a re-crawl that repairs the path for "
    "the next agent. success=true ONLY if every step ran clean (no retries, no raw-JS fallback, no extra "
    "clicks), even if the answer turned out wrong. success=false on ANY deviation, even if you still got "
    "the answer another way. Don't call it for a miss (an ask answer with no id) or when no step was "
    "executed. Returns 201 with {id}.";

constexpr std::string_view kHelpSummary =
    "This document — methods grouped by plane (local vs cloud), with params, latency, and cost.";

constexpr std::string_view kSiteParam =
    "string (required) — Registrable domain, optionally plus a product-surface path: 'github.com', "
    "'docs.python.org', 'github.com/actions'. No scheme or port. A path that matches a known surface acts "
    "as an implicit scopeHint, saving the extra ambiguous_scope round-trip.";

constexpr std::string_view kTaskParam =
    "string (required) — Plain-English intent, e.g. 'find the latest 10-K filing for Acme Corp'. Intent, "
    "NOT a URL or destination.";

constexpr std::string_view kVariantsParam =
    "string — Optional object of behaviour facets: {auth_state: 'logged_out'|'logged_in', role: "
    "'owner'|'admin'|'member'|…, locale: e.g. 'en-US', region: e.g. 'EU', currency: e.g. 'USD'}. Set "
    "auth_state='logged_in' (plus role when privilege matters) to get the signed-in surface. Part of the "
    "cache key: omit when unsure (you get the logged-out view). Echoed back in variants_assumed.";

constexpr std::string_view kScopeHintParam =
    "string — Optional; only after a prior ambiguous_scope. Pass one of error.scope_options[].pattern "
    "verbatim (leading slash, no trailing).";

constexpr std::string_view kEnvelopeIDParam =
    "string (required) — The `id` from a status:ok wayfern.ask response (uuid). A miss has no id — don't "
    "report those.";

constexpr std::string_view kEvidenceParam =
    "string — Optional object describing how the CHEATSHEET behaved (not the task result): "
    "{what_happened: string, error?: string, screenshot_id?: string}. Naming which steps were clean vs "
    "needed substitutions makes the re-crawl sharper.";

constexpr std::string_view kSuccessParam =
    "bool (required) — True ONLY if the cheatsheet ran clean — every step as written, no retries, no "
    "raw-JS fallback, no extra clicks. False on ANY deviation, even if you got the right answer another "
    "way.";

std::map<std::string, std::string> Planes() {
  return {
      {"local", "runs on THIS host via the local CLI — free, offline, no account"},
      {"cloud",
       "brokered to the wayfern cloud as you — may debit credit; your resources are isolated per user"},
  };
}

std::map<std::string, std::string> DurationClasses() {
  return {
      {"fast", "<~1s — status or cheap call"},
      {"med", "~1-5s — moderate work"},
      {"slow", "~5-30s — heavy / multi-step"},
  };
}

void AppendKey(std::string& out, std::string_view key) {
  json::AppendString(out, key);
  out += ':';
}

// Writes `,"key":"value"`; every member written with it follows another.
void AppendStringMember(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  AppendKey(out, key);
  json::AppendString(out, value);
}

// std::map iterates in ascending byte order of its keys.
void AppendMap(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ',';
    first = false;
    AppendKey(out, key);
    json::AppendString(out, value);
  }
  out += '}';
}

void AppendMethod(std::string& out, const methodDoc& m) {
  out += '{';
  AppendKey(out, "method");
  json::AppendString(out, m.Method);
  AppendStringMember(out, "plane", m.Plane);
  AppendStringMember(out, "kind", m.Kind);
  AppendStringMember(out, "summary", m.Summary);
  if (!m.Params.empty()) {
    out += ',';
    AppendKey(out, "params");
    AppendMap(out, m.Params);
  }
  AppendStringMember(out, "duration", m.Duration);
  if (!m.Cost.empty()) AppendStringMember(out, "cost", m.Cost);
  if (!m.Roundtrip.empty()) AppendStringMember(out, "typical_roundtrip", m.Roundtrip);
  out += '}';
}

void AppendMethods(std::string& out, const std::vector<methodDoc>& ms) {
  out += '[';
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out += ',';
    AppendMethod(out, ms[i]);
  }
  out += ']';
}

}  // namespace

const std::vector<methodDoc>& helpMethods() {
  static const std::vector<methodDoc> kTable = {
      {
          .Method = "wayfern.ask",
          .Plane = "cloud",
          .Kind = "utility",
          .Summary = std::string(kAskSummary),
          .Params =
              {
                  {"scopeHint", std::string(kScopeHintParam)},
                  {"site", std::string(kSiteParam)},
                  {"task", std::string(kTaskParam)},
                  {"variants", std::string(kVariantsParam)},
              },
          .Duration = "med",
          .Cost = "",
          .Roundtrip = "",
      },
      {
          .Method = "wayfern.report_outcome",
          .Plane = "cloud",
          .Kind = "utility",
          .Summary = std::string(kOutcomeSummary),
          .Params =
              {
                  {"envelope_id", std::string(kEnvelopeIDParam)},
                  {"evidence", std::string(kEvidenceParam)},
                  {"success", std::string(kSuccessParam)},
              },
          .Duration = "fast",
          .Cost = "",
          .Roundtrip = "",
      },
      {
          .Method = "wayfern.help",
          .Plane = "local",
          .Kind = "meta",
          .Summary = std::string(kHelpSummary),
          .Params = {},
          .Duration = "fast",
          .Cost = "",
          .Roundtrip = "instant (local, no backend call)",
      },
  };
  return kTable;
}

PlaneLists splitPlanes(const std::vector<methodDoc>& ms) {
  PlaneLists lists;
  for (const methodDoc& m : ms) {
    if (m.Plane == "cloud") {
      lists.cloud.push_back(m);
    } else {
      lists.local.push_back(m);
    }
  }
  return lists;
}

std::string EncodeHelpDoc(const helpDoc& doc) {
  std::string out = "{";
  AppendKey(out, "app");
  json::AppendString(out, doc.App);
  AppendStringMember(out, "version", doc.Version);
  AppendStringMember(out, "description", doc.Description);
  AppendStringMember(out, "backend", doc.Backend);
  out += ',';
  AppendKey(out, "planes");
  AppendMap(out, doc.Planes);
  out += ',';
  AppendKey(out, "duration_classes");
  AppendMap(out, doc.DurationClasses);
  out += ',';
  AppendKey(out, "local_methods");
  AppendMethods(out, doc.LocalMethods);
  out += ',';
  AppendKey(out, "cloud_methods");
  AppendMethods(out, doc.CloudMethods);
  out += ',';
  AppendKey(out, "methods");
  AppendMethods(out, doc.Methods);
  out += '}';
  return out;
}

ipc::Handler helpHandler(const std::string& version, const std::string& backendURL) {
  helpDoc doc;
  doc.App = kAppID;
  doc.Version = version;
  doc.Description = kDescription;
  doc.Backend = RedactURL(backendURL);
  doc.Planes = Planes();
  doc.DurationClasses = DurationClasses();
  doc.Methods = helpMethods();
  PlaneLists split = splitPlanes(doc.Methods);
  doc.LocalMethods = std::move(split.local);
  doc.CloudMethods = std::move(split.cloud);

  // Shared by every copy of the Handler and never handed out itself: each
  // call gets its own copy of the bytes. EncodeHelpDoc writes compact JSON,
  // so the answer carries the bytes as they are.
  auto encoded = std::make_shared<const std::string>(EncodeHelpDoc(doc));
  using ipc::PayloadState;
  return [encoded](const ContextPtr&, const ipc::Envelope&, const PayloadState&) -> Result<ipc::Payload> {
    return ipc::Payload::Compact(*encoded);
  };
}

}  // namespace wayfern::app
