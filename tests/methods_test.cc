// The three methods end to end: the daemon's socket, the app, and a local
// HTTP server standing in for the broker.
#include <gtest/gtest.h>
#include <signal.h>

#include "json/json.h"
#include "support/app_process.h"
#include "support/broker_fake.h"
#include "support/frame_client.h"
#include "support/temp_dir.h"

namespace wayfern::test {
namespace {

const std::string kPrefix = "/io.orvel.wayfern";

class MethodsTest : public ::testing::Test {
 protected:
  // Starts the app against the fake broker; `config_url`, when given, comes
  // from config.json and the environment override is left unset.
  void Start(const std::string& config_url = "", const std::string& manifest = R"({"app_version":"2.3.4"})") {
    WriteFileOrDie(dir_ / "manifest.json", manifest);
    AppProcess::Options opts{
        .dir = dir_.path(), .manifest = dir_ / "manifest.json", .backend_url = broker_.url(kPrefix)};
    if (!config_url.empty()) {
      WriteFileOrDie(dir_ / "config.json", R"({"backend_url":")" + config_url + "\"}");
      opts.backend_url = "";
    }
    app_.emplace(opts);
    auto c = Client::Connect(app_->socket());
    ASSERT_TRUE(c) << app_->Stderr();
    conn_.emplace(std::move(*c));
  }
  std::string Call(const std::string& method, const std::string& payload_member) {
    auto answer = conn_->Call(R"({"type":"req","req_id":"r","method":")" + method + "\"" + payload_member + "}");
    return answer.value_or("<no answer>");
  }
  void TearDown() override {
    if (app_) {
      app_->ExpectCleanStop();
      EXPECT_EQ(app_->ConnectionErrors(), "");
    }
  }

  FakeBroker broker_;
  TempDir dir_;
  std::optional<AppProcess> app_;
  std::optional<Client> conn_;
};

TEST_F(MethodsTest, AskArrivesSignedWithItsBodyByteForByte) {
  broker_.Answer(200, "\n {\"status\": \"ok\", \"id\": \"e1\"}\n");
  Start();
  EXPECT_EQ(Call("wayfern.ask",
                 R"(,"payload":{"task":"find <b>10-K</b>","site":"sec.gov","variants":{"role":"admin", "auth_state":"logged_in"},"scopeHint":"/edgar","trace":7, "n": 1.50, "e":"caf\u00e9"})"),
            R"({"type":"reply","req_id":"r","payload":{"status":"ok","id":"e1"}})");
  auto reqs = broker_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kPrefix + "/v1/ask");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"e":"caf\u00e9","n":1.50,"scopeHint":"/edgar","site":"sec.gov","task":"find \u003cb\u003e10-K\u003c/b\u003e",)"
            R"("trace":7,"variants":{"role":"admin","auth_state":"logged_in"}})");
  EXPECT_EQ(reqs[0].signature_error, "");
}

TEST_F(MethodsTest, ReportOutcomeArrivesSigned) {
  broker_.Answer(201, R"({"id":"o1"})");
  Start();
  EXPECT_EQ(Call("wayfern.report_outcome",
                 R"(,"payload":{"envelope_id":"e1","success":false,"evidence":{"what_happened": "clicked the wrong tab"}})"),
            R"({"type":"reply","req_id":"r","payload":{"id":"o1"}})");
  auto reqs = broker_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, kPrefix + "/v1/outcomes");
  EXPECT_EQ(reqs[0].body, R"({"envelope_id":"e1","evidence":{"what_happened":"clicked the wrong tab"},"success":false})");
  EXPECT_EQ(reqs[0].signature_error, "");
}

TEST_F(MethodsTest, EmptyPayloadsSendAnEmptyObjectAndOthersAreRefused) {
  Start();
  for (const char* payload : {"", R"(,"payload":{})", R"(,"payload":null)"}) {
    EXPECT_EQ(Call("wayfern.ask", payload), R"({"type":"reply","req_id":"r","payload":{"status":"ok"}})") << payload;
  }
  auto reqs = broker_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.signature_error, "");
  }
  for (const char* payload : {"[1]", "\"s\"", "3", "true"}) {
    std::string answer = Call("wayfern.ask", std::string(R"(,"payload":)") + payload);
    EXPECT_EQ(answer.rfind(R"({"type":"err","req_id":"r","error":"payload must be a JSON object: )", 0), 0u) << answer;
  }
  EXPECT_EQ(broker_.requests().size(), 3u) << "a refused payload sends nothing";
}

TEST_F(MethodsTest, BrokerErrorsComeBackAsErrAnswers) {
  Start();
  struct Case {
    int status;
    std::string body, content_type, answer;
  } cases[] = {
      {500, "boom\n", "text/plain",
       R"({"type":"err","req_id":"r","error":"backend: POST /io.orvel.wayfern/v1/ask -\u003e 500: boom"})"},
      {200, "ok", "text/plain", R"({"type":"reply","req_id":"r","payload":{"content_type":"text/plain","content":"ok"}})"},
      {204, "", "application/json", R"({"type":"reply","req_id":"r","payload":{}})"},
  };
  for (const auto& c : cases) {
    broker_.Answer(c.status, c.body, c.content_type);
    EXPECT_EQ(Call("wayfern.ask", R"(,"payload":{"site":"x"})"), c.answer);
  }
}

TEST_F(MethodsTest, HelpDescribesTheAppAsResolved) {
  Start(broker_.url(kPrefix) + "/?a=1&b=2/");
  std::string first = Call("wayfern.help", R"(,"payload":{"ignored":true})");
  EXPECT_EQ(Call("wayfern.help", ""), first);
  const std::string head = R"({"type":"reply","req_id":"r","payload":{"app":"io.orvel.wayfern","version":"2.3.4",)";
  ASSERT_EQ(first.rfind(head, 0), 0u) << first;
  EXPECT_NE(first.find(R"("backend":")" + broker_.url(kPrefix) + R"(/?a=1\u0026b=2/")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("fast":"\u003c~1s)"), std::string::npos);
  EXPECT_TRUE(json::Valid(first));
  EXPECT_TRUE(broker_.requests().empty()) << "help never calls the broker";
}

TEST_F(MethodsTest, HelpShowsUnknownVersionWithoutAManifestVersion) {
  Start("", R"({"name":"no version"})");
  std::string help = Call("wayfern.help", "");
  EXPECT_NE(help.find(R"("version":"unknown")"), std::string::npos) << help;
}

}  // namespace
}  // namespace wayfern::test
