#include "app/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "json/json.h"
#include "support/json_lookup.h"

namespace wayfern::app {
namespace {

using test::Elements;
using test::Get;
using test::Keys;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kBackend = "https://broker.test/base";

ipc::Envelope Request(std::string payload) {
  ipc::Envelope req;
  req.Type = "req";
  req.ReqID = "7";
  req.Method = "wayfern.help";
  req.Payload = std::move(payload);
  return req;
}

std::string Call(const ipc::Handler& h, const ContextPtr& ctx = Context::Background()) {
  ipc::Envelope req = Request("");
  Result<ipc::Payload> r = h(ctx, req, ipc::PayloadState());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r->text;
}

std::string HelpBytes(std::string_view version = "1.2.3", std::string_view backend = kBackend) {
  return Call(helpHandler(std::string(version), std::string(backend)));
}

std::vector<std::string> MethodNames(std::string_view array) {
  std::vector<std::string> names;
  for (std::string_view entry : Elements(array)) names.push_back(json::DecodeString(Get(entry, "method")));
  return names;
}

TEST(HelpDocument, GroupsEntriesByPlaneInTableOrder) {
  const std::string doc = HelpBytes();
  ASSERT_TRUE(json::Valid(doc));
  EXPECT_THAT(Keys(doc), ElementsAre("app", "version", "description", "backend", "planes", "duration_classes",
                                     "local_methods", "cloud_methods", "methods"));

  EXPECT_THAT(MethodNames(Get(doc, "local_methods")), ElementsAre("wayfern.help"));
  EXPECT_THAT(MethodNames(Get(doc, "cloud_methods")), ElementsAre("wayfern.ask", "wayfern.report_outcome"));
  EXPECT_THAT(MethodNames(Get(doc, "methods")),
              ElementsAre("wayfern.ask", "wayfern.report_outcome", "wayfern.help"));

  // Each entry is written out in full in both places.
  std::vector<std::string_view> all = Elements(Get(doc, "methods"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_THAT(Elements(Get(doc, "local_methods")), ElementsAre(all[2]));
  EXPECT_THAT(Elements(Get(doc, "cloud_methods")), ElementsAre(all[0], all[1]));
}

TEST(HelpDocument, EntryKeysFollowFieldOrderAndOmissionRules) {
  // Only the help entry has "typical_roundtrip" and lacks "params"; none has
  // "cost".
  struct Case {
    std::string method;
    std::vector<std::string> keys;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"wayfern.ask",
       {"method", "plane", "kind", "summary", "params", "duration"},
       {"scopeHint", "site", "task", "variants"}},
      {"wayfern.report_outcome",
       {"method", "plane", "kind", "summary", "params", "duration"},
       {"envelope_id", "evidence", "success"}},
      {"wayfern.help", {"method", "plane", "kind", "summary", "duration", "typical_roundtrip"}, {}},
  };
  const std::string doc = HelpBytes();
  std::vector<std::string_view> entries = Elements(Get(doc, "methods"));
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method);
    EXPECT_EQ(json::DecodeString(Get(entries[i], "method")), c.method);
    EXPECT_THAT(Keys(entries[i]), ElementsAreArray(c.keys));
    if (!c.params.empty()) {
      EXPECT_THAT(Keys(Get(entries[i], "params")), ElementsAreArray(c.params));
    }
  }
}

TEST(HelpDocument, WrittenParameterTextsOpenWithTheirType) {
  const std::string doc = HelpBytes();
  std::string_view ask_params = Get(Elements(Get(doc, "methods"))[0], "params");
  struct Case {
    std::string param;
    std::string opening;
  };
  const Case cases[] = {
      {"site", "string (required) — "},
      {"task", "string (required) — "},
      {"variants", "string — Optional"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(json::DecodeString(Get(ask_params, c.param)), StartsWith(c.opening)) << c.param;
  }
}

TEST(HelpDocument, VersionAndBackendAreWrittenAsGiven) {
  struct Case {
    std::string version;
    std::string backend;
    std::string want_version;  // exact bytes of the members
    std::string want_backend;
  };
  const Case cases[] = {
      {"unknown", "https://broker.test/base/", R"("version":"unknown")",
       R"("backend":"https://broker.test/base/")"},
      {"2.0.1", "https://broker.test/x?a=1&b=2//", R"("version":"2.0.1")",
       R"("backend":"https://broker.test/x?a=1\u0026b=2//")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    const std::string doc = HelpBytes(c.version, c.backend);
    ASSERT_TRUE(json::Valid(doc));
    EXPECT_THAT(doc, HasSubstr(c.want_version + "," + R"("description":)"));
    EXPECT_THAT(doc, HasSubstr(c.want_backend + "," + R"("planes":)"));
    EXPECT_EQ(json::DecodeString(Get(doc, "backend")), c.backend);
  }
}

TEST(HelpDocument, BackendShowsNoPassword) {
  const std::string doc = HelpBytes("1", "https://user:s3cret@broker.test/base/");
  EXPECT_THAT(doc, HasSubstr(R"("backend":"https://user:xxxxx@broker.test/base/")"));
  EXPECT_THAT(doc, Not(HasSubstr("s3cret")));
}

TEST(HelpDocument, IsCompactAndEscaped) {
  const std::string doc = HelpBytes();
  // Compact re-emission drops white space between tokens and escapes <, >,
  // & and U+2028/9 in strings; a compact, escaped text comes back unchanged.
  std::string compact;
  ASSERT_TRUE(json::AppendCompact(compact, doc).ok());
  EXPECT_EQ(compact, doc);
  EXPECT_EQ(doc.back(), '}');
  EXPECT_EQ(doc.find('<'), std::string::npos);
}

TEST(HelpDocument, GoldenBytes) {
  const std::string doc = HelpBytes();
  EXPECT_THAT(doc, StartsWith(R"j({"app":"io.orvel.wayfern","version":"1.2.3","description":")j"));
  EXPECT_THAT(
      doc,
      HasSubstr(
          R"j("planes":{"cloud":"brokered to the wayfern cloud as you — may debit credit; your resources are isolated per user",)j"
          R"j("local":"runs on THIS host via the local CLI — free, offline, no account"},)j"
          R"j("duration_classes":{"fast":"\u003c~1s — status or cheap call","med":"~1-5s — moderate work",)j"
          R"j("slow":"~5-30s — heavy / multi-step"},)j"
          R"j("local_methods":[{"method":"wayfern.help","plane":"local","kind":"meta",)j"
          R"j("summary":"This document — methods grouped by plane (local vs cloud), with params, latency, and cost.",)j"
          R"j("duration":"fast","typical_roundtrip":"instant (local, no backend call)"}],"cloud_methods":[)j"));
}

TEST(HelpEncoder, WritesOptionalKeysOnlyWhenSet) {
  struct Case {
    std::string name;
    helpDoc doc;
    std::string want;
  };
  methodDoc entry;
  entry.Method = "m";
  entry.Plane = "p";
  entry.Kind = "k";
  entry.Summary = "s";
  entry.Params = {{"y", "2"}, {"x", "1"}};
  entry.Duration = "d";
  entry.Cost = "c";
  entry.Roundtrip = "r";
  helpDoc full;
  full.App = "a";
  full.Planes = {{"z", "1"}, {"B", "2"}, {"a", "3"}};
  full.Methods = {entry};

  const Case cases[] = {
      {"empty", helpDoc{},
       R"({"app":"","version":"","description":"","backend":"","planes":{},"duration_classes":{},)"
       R"("local_methods":[],"cloud_methods":[],"methods":[]})"},
      {"every field set", full,
       R"({"app":"a","version":"","description":"","backend":"","planes":{"B":"2","a":"3","z":"1"},)"
       R"("duration_classes":{},"local_methods":[],"cloud_methods":[],"methods":[{"method":"m","plane":"p",)"
       R"("kind":"k","summary":"s","params":{"x":"1","y":"2"},"duration":"d","cost":"c",)"
       R"("typical_roundtrip":"r"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHelpDoc(c.doc), c.want) << c.name;
  }
}

TEST(HelpHandler, AnswersEveryRequestWithTheSameDocument) {
  ipc::Dispatcher d = ipc::NewDispatcher();
  d.Register("wayfern.help", helpHandler("1.2.3", std::string(kBackend)));
  const std::string want = HelpBytes();
  for (std::string payload : {"", "null", "{}", R"({"site":"example.com","task":"x","variants":[1,{}]})"}) {
    SCOPED_TRACE(payload);
    ipc::Envelope got = ipc::dispatchOne(Context::Background(), d, Request(payload)).env;
    EXPECT_EQ(got.Type, "reply");
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Payload, want);
  }
}

TEST(HelpHandler, MarkedAnswerIsTheSameToTheByteAsACheckedOne) {
  // The version and the backend come from outside; whatever bytes they hold,
  // the answer written unchecked must be the one the checked path writes.
  const std::pair<std::string, std::string> inputs[] = {
      {"1.2.3", std::string(kBackend)},
      {"v<2>&\"q\"\\", "https://b.test/?a=1&b=<2>\t\n\x01\x7f"},
      {"\xff\xfe", "https://b.test/\xe2\x80\xa8\xe2\x80\xa9/\xed\xa0\x80/\xc3"},
  };
  for (const auto& [version, backend] : inputs) {
    SCOPED_TRACE(Quote(version) + " " + Quote(backend));
    ipc::Dispatcher d = ipc::NewDispatcher();
    d.Register("wayfern.help", helpHandler(version, backend));
    ipc::Answer answer = ipc::dispatchOne(Context::Background(), d, Request(""));
    EXPECT_TRUE(answer.state.compact);
    Result<std::string> marked = ipc::MarshalEnvelope(answer.env, ipc::MaxFrameSize, answer.state);
    answer.state.compact = false;
    Result<std::string> checked = ipc::MarshalEnvelope(answer.env, ipc::MaxFrameSize, answer.state);
    ASSERT_TRUE(marked.ok());
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(*marked, *checked);
  }
}

TEST(HelpHandler, ReturnsAFreshCopyOnEveryCall) {
  const ipc::Handler h = helpHandler("1.2.3", std::string(kBackend));
  ContextPtr cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();

  std::string first = Call(h);
  const std::string kept = first;
  first[0] = 'X';
  first.append("tail");
  EXPECT_EQ(Call(h), kept);
  EXPECT_EQ(Call(h, cancelled), kept);
  EXPECT_EQ(Call(ipc::Handler(h)), kept);
}

TEST(HelpSplitPlanes, OnlyAnExactCloudPlaneIsCloud) {
  std::vector<methodDoc> in;
  for (auto [method, plane] : std::initializer_list<std::pair<const char*, const char*>>{{"a", "cloud"},
                                                                                         {"b", "Cloud"},
                                                                                         {"c", "local"},
                                                                                         {"d", "cloud"},
                                                                                         {"e", "CLOUD"},
                                                                                         {"f", ""},
                                                                                         {"g", "cloud "}}) {
    methodDoc m;
    m.Method = method;
    m.Plane = plane;
    in.push_back(m);
  }
  PlaneLists got = splitPlanes(in);
  auto names = [](const std::vector<methodDoc>& ms) {
    std::vector<std::string> out;
    for (const methodDoc& m : ms) out.push_back(m.Method);
    return out;
  };
  EXPECT_THAT(names(got.cloud), ElementsAre("a", "d"));
  EXPECT_THAT(names(got.local), ElementsAre("b", "c", "e", "f", "g"));
}

}  // namespace
}  // namespace wayfern::app
