/*
 * Checks how a method's JSON payload becomes one broker request, and how the helpers behind that
 * step behave, all without a network. A client that records its calls sits where the broker client
 * would, so a test runs a Handler and then inspects the method, path, query, headers, body and
 * context that reached the client. Some tests go through the registered dispatcher, others build a
 * route of their own or call the path, scalar, field and body helpers directly. Two more compare
 * the route table, the help document and the registered methods, which must change together.
 */
#include "app/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/help.h"
#include "base/context.h"

namespace wayfern::app {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using StrMap = std::map<std::string, std::string>;

// A broker Client that records each call and answers with a canned result.
class RecordingClient : public backend::Client {
 public:
  // A snapshot taken while the call runs. The flag and the deadline are sampled then because
  // forward cancels the derived context as it returns: read afterwards, ctx->Done() is true
  // whether or not the client saw a live context. Method, path and body are copied into strings,
  // as the Handler's own path and body are gone by the time a test looks.
  struct Call {
    ContextPtr ctx;
    bool done_during_call = false;
    std::optional<Context::Clock::time_point> deadline;
    std::string method, path;
    StrMap query;
    backend::HeaderMap headers;
    std::string body;  // empty: no body was sent
  };

  // An Error converts to the Result as well, so a test can pass one to play a failing broker.
  explicit RecordingClient(Result<std::string> answer = std::string(R"({"ok":true})")) : answer_(answer) {}

  // forward calls DoCompact, not this method. The recording works because the base class's
  // DoCompact reaches Do, so a change to that path shows up here as calls that go missing.
  Result<std::string> Do(const ContextPtr& ctx, const backend::BrokerCall& call) const override {
    calls.push_back({ctx, ctx->Done(), ctx->Deadline(), std::string(call.method), std::string(call.path), call.query,
                     call.headers, std::string(call.body)});
    return answer_;
  }

  // Mutable because Do is const: Handlers hold the client as a pointer to const. There is no lock,
  // as the tests call Handlers on their own thread.
  mutable std::vector<Call> calls;

 private:
  Result<std::string> answer_;
};

// Leaves the envelope's method unset: the tests pick the Handler themselves, and forward reads
// only the payload.
ipc::Envelope Req(std::string payload) {
  ipc::Envelope e;
  e.Type = "req";
  e.ReqID = "r1";
  e.Payload = std::move(payload);
  return e;
}

// The registered Handlers, backed by one recording client.
class RouteTableTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty call list.
  // The Handlers share ownership of client_, which lets the tests read the same object the
  // Handlers call.
  void SetUp() override { registerHandlers(d_, client_, "1.2.3", "https://broker.test/base"); }

  Result<ipc::Payload> Call(const std::string& method, std::string payload,
                            const ContextPtr& ctx = Context::Background()) {
    const ipc::Handler* h = d_.Find(method);
    EXPECT_NE(h, nullptr) << method;
    // ASSERT_NE cannot be used in a function that returns a value, so the null case is reported
    // above and then left by hand before the pointer is used.
    if (h == nullptr) return Error::New("not registered");
    // The empty PayloadState carries no split, so PayloadFields takes the objectFields way and
    // EncodeBody compacts each value itself. The split way is compared with this one in
    // SplitPayloadGivesTheSameFieldsAndBody.
    return (*h)(ctx, Req(std::move(payload)), {});
  }

  // The routes of the table send exactly one POST with no query and no headers.
  void ExpectOnePost(const std::string& path, const std::string& body) {
    // A failed ASSERT leaves this helper only, not the calling test; it is needed here to keep
    // calls[0] from being read in an empty list.
    ASSERT_EQ(client_->calls.size(), 1u);
    const auto& call = client_->calls[0];
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.path, path);
    EXPECT_TRUE(call.query.empty());
    EXPECT_TRUE(call.headers.empty());
    EXPECT_EQ(call.body, body);
  }

  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  ipc::Dispatcher d_;
};

TEST_F(RouteTableTest, RegistersTheThreeMethods) {
  // The names are spelled out instead of read from RouteTable(), so renaming an entry there fails
  // this test.
  for (const char* m : {"wayfern.ask", "wayfern.report_outcome", "wayfern.help"}) {
    EXPECT_NE(d_.Find(m), nullptr) << m;
  }
}

// The route table and the help document's method list are written apart:
// every routed method is documented as a cloud method with the same parameter
// names, and every documented cloud method is routed.
TEST(MethodTablesTest, RoutesAndHelpAgreeOnMethodsAndParameterNames) {
  using Methods = std::map<std::string, std::set<std::string>>;
  Methods routed;
  for (const RouteEntry& e : RouteTable()) {
    std::set<std::string> params;
    // All five lists are merged into one set: the help document is compared by name alone, and a
    // name that two lists share counts once.
    for (const auto* names : {&e.r.pathParams, &e.r.rawPathParams, &e.r.queryParams, &e.r.bodyParams,
                              &e.r.headerParams}) {
      params.insert(names->begin(), names->end());
    }
    EXPECT_TRUE(routed.emplace(e.name, std::move(params)).second) << "routed twice: " << e.name;
  }
  Methods documented;
  for (const methodDoc& m : helpMethods()) {
    // Local methods have no route, so they are left out here; the next test covers both planes.
    if (m.Plane != "cloud") continue;
    std::set<std::string> params;
    for (const auto& [name, text] : m.Params) params.insert(name);
    EXPECT_TRUE(documented.emplace(m.Method, std::move(params)).second) << "documented twice: " << m.Method;
  }
  // Comparing whole maps catches a gap on either side: a routed method without documentation and a
  // documented cloud method without a route.
  EXPECT_EQ(routed, documented);
}

// Every method the app registers, cloud or local, is documented on its plane,
// and every documented method is registered.
TEST(MethodTablesTest, EveryRegisteredMethodIsDocumentedOnItsPlane) {
  std::map<std::string, std::string> registered;  // method -> plane
  for (const RouteEntry& e : RouteTable()) {
    EXPECT_TRUE(registered.emplace(e.name, "cloud").second) << "registered twice: " << e.name;
  }
  for (const LocalMethod& m : LocalMethods("1.2.3", "https://broker.test/base")) {
    EXPECT_TRUE(registered.emplace(m.name, "local").second) << "registered twice: " << m.name;
  }
  std::map<std::string, std::string> documented;
  for (const methodDoc& m : helpMethods()) {
    EXPECT_TRUE(documented.emplace(m.Method, m.Plane).second) << "documented twice: " << m.Method;
  }
  EXPECT_EQ(registered, documented);

  // The comparison above sees only the tables. This step shows that registerHandlers really puts
  // each of their entries into a dispatcher.
  ipc::Dispatcher d;
  registerHandlers(d, std::make_shared<RecordingClient>(), "1.2.3", "https://broker.test/base");
  for (const auto& [name, plane] : registered) EXPECT_NE(d.Find(name), nullptr) << name;
}

// No list of the route names "trace", so it reaches the body as a leftover of a body verb.
// Top-level keys come out sorted, while "role" stays ahead of "auth_state", because nested objects
// keep their written order.
TEST_F(RouteTableTest, AskSortsFieldsCompactsValuesAndKeepsExtras) {
  Result<ipc::Payload> got = Call("wayfern.ask",
                                  R"({"task": "find the pricing page", "site": "example.com",
                                      "variants": {"role":"x", "auth_state":"y"},
                                      "scopeHint": "docs", "trace": 7})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->text, R"({"ok":true})");
  EXPECT_TRUE(got->compact) << "the client hands the answer over checked and in a frame's form";
  ExpectOnePost("/v1/ask",
                R"({"scopeHint":"docs","site":"example.com","task":"find the pricing page","trace":7,)"
                R"("variants":{"role":"x","auth_state":"y"}})");
}

TEST_F(RouteTableTest, ReportOutcomeKeepsSpacesInsideStrings) {
  Result<ipc::Payload> got = Call("wayfern.report_outcome",
                                  R"({"envelope_id": "env-1", "success": false,
                                      "evidence": {"what_happened": "a b c"}})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ExpectOnePost("/v1/outcomes",
                R"({"envelope_id":"env-1","evidence":{"what_happened":"a b c"},"success":false})");
}

TEST_F(RouteTableTest, AskBodyKeepsWrittenFormsAndSortsByByte) {
  struct Case {
    const char* name;
    std::string payload;
    std::string body;
  };
  const Case cases[] = {
      {"no payload", "", "{}"},
      {"empty object", "{}", "{}"},
      {"null", "null", "{}"},
      {"null member sent as null", R"({"scopeHint":null,"site":"s"})", R"({"scopeHint":null,"site":"s"})"},
      {"numbers and escapes as written", R"({"task":"caf\u00e9","trace":[1.50, 2E3, -0.0]})",
       R"({"task":"caf\u00e9","trace":[1.50,2E3,-0.0]})"},
      {"html escaped", R"({"task":"<b>x&y</b>"})", R"({"task":"\u003cb\u003ex\u0026y\u003c/b\u003e"})"},
      {"upper case before lower, ASCII before UTF-8", R"({"trace":1,"\u00e9":4,"scopeHint":2,"Trace":3})",
       R"({"Trace":3,"scopeHint":2,"trace":1,"é":4})"},
      {"later duplicate wins", R"({"site":"a","site":"b"})", R"({"site":"b"})"},
      {"keys escaped", R"({"<k>":1})", R"({"\u003ck\u003e":1})"},
      {"nested order and inner strings kept", R"({"variants":{"z":1,"a":{"y":" ","b":[]}}})",
       R"({"variants":{"z":1,"a":{"y":" ","b":[]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's client, and ExpectOnePost wants exactly one recorded call.
    client_->calls.clear();
    Result<ipc::Payload> got = Call("wayfern.ask", c.payload);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ExpectOnePost("/v1/ask", c.body);
  }
}

TEST_F(RouteTableTest, NonObjectPayloadFailsWithoutACall) {
  for (const char* payload : {"[1,2]", R"("text")", "42", "true"}) {
    SCOPED_TRACE(payload);
    Result<ipc::Payload> got = Call("wayfern.ask", payload);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the text belongs to the JSON reader.
    EXPECT_EQ(got.error().message().rfind("payload must be a JSON object: ", 0), 0u) << got.error().message();
  }
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(RouteTableTest, CallGetsA60SecondDeadlineReleasedAfterwards) {
  ContextPtr caller = Context::WithCancel(Context::Background());
  // The Handler reads the clock somewhere between these two readings, so its deadline must lie
  // between before + 60s and after + 60s. That bounds it exactly, with no tolerance that a slow
  // machine could exceed.
  auto before = Context::Clock::now();
  ASSERT_TRUE(Call("wayfern.ask", R"({"site":"s"})", caller).ok());
  auto after = Context::Clock::now();
  ASSERT_EQ(client_->calls.size(), 1u);
  const auto& call = client_->calls[0];
  EXPECT_FALSE(call.done_during_call);
  ASSERT_TRUE(call.deadline.has_value());
  EXPECT_GE(*call.deadline, before + 60s);
  EXPECT_LE(*call.deadline, after + 60s);
  EXPECT_NE(call.ctx, caller);
  // Cancellation as the cause shows that ReleaseOnExit ended the context, not the 60 seconds. The
  // caller's own context must stay live, since cancelling a child does not reach its parent.
  EXPECT_TRUE(call.ctx->Err().Is(ErrCanceled()));  // released, not expired
  EXPECT_FALSE(caller->Done());
}

TEST_F(RouteTableTest, EarlierCallerDeadlineWins) {
  // Five seconds is well inside the route's 60, so the derived context must report the caller's
  // deadline unchanged.
  ContextPtr caller = Context::WithTimeout(Context::Background(), 5s);
  ASSERT_TRUE(Call("wayfern.report_outcome", "{}", caller).ok());
  ASSERT_EQ(client_->calls.size(), 1u);
  EXPECT_EQ(client_->calls[0].deadline, caller->Deadline());
}

TEST(ForwardTest, ClientErrorIsReturnedUnchangedAndDeadlineReleased) {
  Error broker = Error::Wrap("backend: ", Error::New("status 503"));
  auto client = std::make_shared<RecordingClient>(broker);
  ipc::Handler h = forward({.method = "POST", .pathTmpl = "/x", .bodyVerb = true}, 60s, client);
  Result<ipc::Payload> got = h(Context::Background(), Req("{}"), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), broker.message());
  // Is looks at the error's identity, which a new error with the same text would not share.
  // forward replaces only ErrAnswerTooLarge, with a TooLarge payload; other client errors pass
  // through.
  EXPECT_TRUE(got.error().Is(broker));
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_TRUE(client->calls[0].ctx->Done());
}

TEST(ForwardTest, CancelledCallerReachesTheClient) {
  auto client = std::make_shared<RecordingClient>();
  ContextPtr caller = Context::WithCancel(Context::Background());
  caller->Cancel();
  ipc::Handler h = forward({.method = "POST", .pathTmpl = "/x", .bodyVerb = true}, 60s, client);
  // forward does not test the context itself: it makes the call with a context that is already
  // done and leaves stopping to the client. This client ignores cancellation, hence the successful
  // result.
  ASSERT_TRUE(h(caller, Req("{}"), {}).ok());
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_TRUE(client->calls[0].done_during_call);
}

// A route with every kind of parameter and no body verb.
route GetRoute() {
  // Two names overlap on purpose: "both" is in the header and query lists, and "qb" in the query
  // and body lists, to show which list takes a field first. "absent" occurs in no payload and must
  // be skipped without an error.
  return {.method = "GET",
          .pathTmpl = "/v1/items/{id}/raw/{rid}",
          .bodyVerb = false,
          .pathParams = {"id"},
          .rawPathParams = {"rid"},
          .queryParams = {"q", "both", "qb"},
          .bodyParams = {"qb", "note"},
          .headerParams = {"h", "both", "absent"}};
}

TEST(ForwardTest, DistributesFieldsOverPathHeadersQueryAndBody) {
  struct Case {
    const char* name;
    std::string payload;
    std::string path;
    StrMap headers, query;
    std::string body;
  };
  // In the first case "both" goes to the headers, which are filled before the query. The null "z"
  // still becomes a parameter, with empty text, and "o" keeps its inner space because query text
  // is the value's own bytes. In the second, "note" is a body field and so is compacted, and
  // "left" goes to the query because GET is no body verb here.
  const Case cases[] = {
      {"leftovers to query as scalar text, no body",
       R"({"id":"a b","rid":"x/y","h":"v","both":"1","q":true,"s":"t\u00e9","n":1.50,"z":null,"o":{"k": 1}})",
       "/v1/items/a%20b/raw/x/y",
       {{"h", "v"}, {"both", "1"}},
       {{"q", "true"}, {"s", "té"}, {"n", "1.50"}, {"z", ""}, {"o", R"({"k": 1})"}},
       ""},
      {"body holds only bodyParams fields, query wins over body",
       R"({"id":7,"rid":"r","qb":"to query","note":{"a": [1, 2]},"left":"over"})",
       "/v1/items/7/raw/r",
       {},
       {{"qb", "to query"}, {"left", "over"}},
       R"({"note":{"a":[1,2]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<RecordingClient>();
    Result<ipc::Payload> got = forward(GetRoute(), 1s, client)(Context::Background(), Req(c.payload), {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(client->calls.size(), 1u);
    const auto& call = client->calls[0];
    EXPECT_EQ(call.method, "GET");
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.headers, c.headers);
    EXPECT_EQ(call.query, c.query);
    EXPECT_EQ(call.body, c.body);
  }
}

TEST(ForwardTest, PathErrorsStopBeforeTheCall) {
  auto client = std::make_shared<RecordingClient>();
  ipc::Handler h = forward(GetRoute(), 1s, client);
  Result<ipc::Payload> got = h(Context::Background(), Req(R"({"rid":"r"})"), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), R"(missing required path parameter "id")");
  // Here "id" is substituted first, and the empty "rid" then fails the whole path, so no
  // half-filled path reaches the client.
  got = h(Context::Background(), Req(R"({"id":"1","rid":""})"), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), R"(path parameter "rid" must not be empty)");
  EXPECT_TRUE(client->calls.empty());
}

TEST(FillPathTest, SubstitutesAndConsumesFields) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::vector<std::string> escaped, raw;
    std::string path;
  };
  // Substitutions run one after another over the whole path. With "br" first, its text {id} is
  // escaped to %7Bid%7D, which the later "id" no longer matches. Unescaped, "/{br}" turns into
  // "/{id}" and then into "/x y/z", so the order of rawPathParams matters when a value contains
  // braces.
  const Case cases[] = {
      {"escaped, every occurrence", "/a/{id}/b/{id}", {"id"}, {}, "/a/x%20y%2Fz/b/x%20y%2Fz"},
      {"raw, inserted unchanged", "/a/{id}/b/{id}", {}, {"id"}, "/a/x y/z/b/x y/z"},
      {"placeholder absent: path unchanged", "/a/{other}", {"id"}, {}, "/a/{other}"},
      {"number inserted as its digits", "/n/{num}", {"num"}, {}, "/n/1.50"},
      {"segment escaping set", "/{all}", {"all"}, {}, "/-._~$&+:=@Az09%2F%3B%2C%3F%25%23%7B%C3%A9%22%5C"},
      {"escaped text is not substituted again", "/{id}/{br}", {"br", "id"}, {}, "/x%20y%2Fz/%7Bid%7D"},
      {"raw text is scanned by later substitutions", "/{br}", {}, {"br", "id"}, "/x y/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, since fillPath erases the fields it uses. The views point into string
    // literals, which live as long as the program.
    FieldMap fields = {{"id", R"("x y/z")"},
                       {"num", "1.50"},
                       {"all", R"("-._~$&+:=@Az09/;,?%#{\u00e9\"\\")"},
                       {"br", R"("{id}")"},
                       {"keep", "1"}};
    Result<std::string> got = fillPath(c.tmpl, c.escaped, c.raw, fields);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.path);
    for (const auto& name : c.escaped) EXPECT_EQ(fields.count(name), 0u) << name;
    for (const auto& name : c.raw) EXPECT_EQ(fields.count(name), 0u) << name;
    EXPECT_EQ(fields.count("keep"), 1u);
  }
}

TEST(FillPathTest, Errors) {
  struct Case {
    const char* name;
    std::vector<std::string> escaped, raw;
    FieldMap fields;
    std::string error;
  };
  // A name in both lists fails even though the field was sent: the escaped pass erases "id", and
  // the raw pass then finds nothing. A null counts as empty because its scalar text is empty.
  const Case cases[] = {
      {"absent", {"id"}, {}, {}, R"(missing required path parameter "id")"},
      {"in both lists: the first consumes it",
       {"id"},
       {"id"},
       {{"id", "1"}},
       R"(missing required path parameter "id")"},
      {"empty string", {"id"}, {}, {{"id", R"("")"}}, R"(path parameter "id" must not be empty)"},
      {"null, raw", {}, {"id"}, {{"id", "null"}}, R"(path parameter "id" must not be empty)"},
      {"name quoted with escapes", {"a\"b"}, {}, {}, R"(missing required path parameter "a\"b")"},
  };
  // Taken by copy: the table is const, and fillPath needs a map it can change.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = fillPath("/{id}", c.escaped, c.raw, c.fields);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(JsonScalarTest, DecodesStringsAndKeepsOtherValuesAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"}, {R"("caf\u00e9 \"q\" \/ \n")", "café \"q\" / \n"},
      {R"("")", ""},           {"null", ""},
      {"1.50", "1.50"},        {"-2e10", "-2e10"},
      {"false", "false"},      {R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {"[ ]", "[ ]"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(jsonScalar(raw), want) << raw;
}

TEST(ObjectFieldsTest, SplitsMembersKeepingRawValues) {
  Result<FieldMap> got = objectFields(R"({"a": {"x" : 1 }, "b":1.0, "a":"later", "\u0041":null})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (FieldMap{{"a", R"("later")"}, {"b", "1.0"}, {"A", "null"}}));

  for (const char* empty : {"", "null", "{}", " { } "}) {
    got = objectFields(empty);
    ASSERT_TRUE(got.ok()) << Quote(empty) << ": " << got.error().message();
    EXPECT_TRUE(got->empty()) << Quote(empty);
  }
}

// The body built from a payload that ReadFrame split is the body built the
// plain way, byte for byte.
TEST(ObjectFieldsTest, SplitPayloadGivesTheSameFieldsAndBody) {
  // The first payload combines a duplicate member, spaces around and inside values, and characters
  // that grow when escaped, where a compact form kept from the split could differ from one made
  // later.
  for (const char* payload : {
           R"({"task": "a < b & c", "site":"x.test", "variants" : { "role" : [1, 2.50, "\u00e9"] }, "task":"later"})",
           R"({"b":null,"a":{},"\u0041":true, "c" : "â¨"})",
           "{}",
       }) {
    SCOPED_TRACE(payload);
    ipc::PayloadState state;
    Result<ipc::Envelope> req = ipc::SplitEnvelope(
        std::string(R"({"type":"req","method":"wayfern.ask","payload":)") + payload + "}", state);
    ASSERT_TRUE(req.ok());
    ASSERT_TRUE(state.split.has_value());
    FieldMap compact;
    Result<FieldMap> fields = PayloadFields(*req, state, compact);
    // Both maps hold views into req->Payload, so the envelope has to stay alive and unchanged
    // until the bodies are compared.
    Result<FieldMap> plain = objectFields(req->Payload);
    ASSERT_TRUE(fields.ok() && plain.ok());
    EXPECT_EQ(*fields, *plain);
    // Both maps are filled under the same decoded key, so a duplicate collapses in each. A field
    // missing from `compact` would still encode correctly, only by compacting it again, and the
    // comparison of bodies would not notice.
    EXPECT_EQ(compact.size(), fields->size());
    EXPECT_EQ(EncodeBody(*fields, compact).value(), EncodeBody(*plain).value());
  }
}

TEST(ObjectFieldsTest, NonObjectWrapsTheReadersError) {
  // The blank payload of two spaces fails, unlike the empty one: objectFields skips the reader
  // only for a length of zero.
  for (const char* raw : {"[]", R"("s")", "0", "false", "{", "  "}) {
    Result<FieldMap> got = objectFields(raw);
    ASSERT_FALSE(got.ok()) << raw;
    const std::string prefix = "payload must be a JSON object: ";
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
    // The reader's error must stay reachable beneath the prefix, not just be copied into the text.
    Error inner = got.error().Unwrap();
    ASSERT_FALSE(inner.ok()) << raw;
    EXPECT_EQ(got.error().message(), prefix + inner.message());
    EXPECT_FALSE(inner.message().empty()) << raw;
  }
}

TEST(DurationDeathTest, BadLiteralEndsTheProcessWithStatus2) {
  EXPECT_EQ(dur("60s"), 60s);
  // EXPECT_EXIT runs the statement in a child process, as dur ends its process on a bad literal.
  // The anchored pattern also rules out a log prefix before the message.
  EXPECT_EXIT(dur("1x"), ::testing::ExitedWithCode(2),
              "^wayfern-app: bad generated duration 1x: unknown unit \"x\" in duration \"1x\"\n$");
}

}  // namespace
}  // namespace wayfern::app
