// The whole path as people use it: wayfern-call -> wayfern-app ->
// wayfern-devbroker and back, over HTTP and HTTPS, with the busy and failing
// answers the local broker plays on request.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/app_process.h"
#include "support/caller.h"
#include "support/json_lookup.h"
#include "support/temp_dir.h"
#include "support/tool_programs.h"

namespace wayfern::test {
namespace {

class EndToEndTest : public ::testing::Test {
 protected:
  // Starts the app on `name`.sock with its own identity, against `broker`.
  std::unique_ptr<AppProcess> StartApp(const std::string& name, const DevBroker& broker,
                                       std::optional<std::string> ca_file = std::nullopt) {
    WriteFileOrDie(dir_ / "manifest.json", R"({"app_version":"9.8.7"})");
    auto app = std::make_unique<AppProcess>(
        AppProcess::Options{.dir = dir_.path(),
                            .socket = dir_ / (name + ".sock"),
                            .identity = dir_ / (name + ".json"),
                            .manifest = dir_ / "manifest.json",
                            .backend_url = broker.url() + "/io.orvel.wayfern",
                            .env = {{"SSL_CERT_FILE", ca_file}, {"SSL_CERT_DIR", std::nullopt}}});
    if (!app->WaitListening()) throw std::runtime_error("app did not start: " + app->Stderr());
    return app;
  }
  Ran Call(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", dir_ / (name + ".sock")});
    return RunCall(args);
  }

  TempDir dir_;
};

TEST_F(EndToEndTest, EachMethodThroughTheAppToTheBrokerAndBack) {
  // The app's identity exists before it starts, so the broker can be told to
  // allow exactly that caller.
  Caller app_caller(dir_, "app");
  DevBroker broker({"--allow", app_caller.id});
  std::unique_ptr<AppProcess> app = StartApp("app", broker);

  Ran help = Call("app", {"wayfern.help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(Str(help.out, "version"), "9.8.7");
  EXPECT_EQ(Str(help.out, "backend"), broker.url() + "/io.orvel.wayfern");

  Ran ask =
      Call("app", {"wayfern.ask",
                   R"({"site":"github.com/actions","task":"why did the build fail? show the failed logs"})"});
  ASSERT_EQ(ask.status, 0) << ask.err;
  EXPECT_EQ(Str(ask.out, "status"), "ok") << ask.out;
  EXPECT_EQ(Str(ask.out, "scope"), "/actions");
  std::string id = Str(ask.out, "id");

  // For people, a shortcut reads as it is to be used; for scripts, as sent.
  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  Ran pretty = Call("app", {"--pretty", "wayfern.ask", ten_k});
  EXPECT_NE(pretty.out.find("?action=getcompany&company={company}&type=10-K&dateb=&owner"), std::string::npos)
      << pretty.out;
  Ran compact = Call("app", {"wayfern.ask", ten_k});
  EXPECT_NE(compact.out.find(R"(?action=getcompany\u0026company={company}\u0026type=10-K)"),
            std::string::npos)
      << compact.out;

  Ran outcome = Call("app", {"wayfern.report_outcome", R"({"envelope_id":")" + id + R"(","success":true})"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Str(outcome.out, "id").size(), 36u) << outcome.out;

  // A broker answer that is not 2xx comes back as an err answer.
  outcome = Call("app", {"wayfern.report_outcome", R"({"envelope_id":"nope","success":true})"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(
      outcome.err,
      "backend: POST /io.orvel.wayfern/v1/outcomes -> 404: "
      R"({"error":"unknown_envelope","message":"no ask answer with id \"nope\" was issued to this caller"})"
      "\n");

  EXPECT_TRUE(
      broker.proc().WaitForStderr("POST /io.orvel.wayfern/v1/ask caller=" + app_caller.id + " 200 ok " + id));
  EXPECT_TRUE(broker.proc().WaitForStderr("POST /io.orvel.wayfern/v1/outcomes caller=" + app_caller.id +
                                          " 201 recorded "));

  // Another app, with its own identity, is not on the broker's list.
  std::unique_ptr<AppProcess> stranger = StartApp("stranger", broker);
  const std::string refused = R"( -> 401: {"error":"unauthorized","message":"caller not allowed"})"
                              "\n";
  Ran r = Call("stranger", {"wayfern.ask", R"({"site":"sec.gov","task":"latest 10-K"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backend: POST /io.orvel.wayfern/v1/ask" + refused);
  r = Call("stranger", {"wayfern.report_outcome", R"({"envelope_id":")" + id + R"(","success":true})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backend: POST /io.orvel.wayfern/v1/outcomes" + refused);
  EXPECT_EQ(Call("stranger", {"wayfern.help"}).status, 0) << "help needs no broker";

  for (Process* p : {app.get(), stranger.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
  broker.proc().Signal(SIGINT);
  EXPECT_EQ(broker.proc().Wait(), 0);
  EXPECT_FALSE(Exists(dir_ / "app.sock"));
}

// The answers of a busy or failing broker that the help document tells
// agents how to handle, each played by the local broker on request.
TEST_F(EndToEndTest, RateLimitedOnceTheCallersNewCheatsheetsAreSpent) {
  DevBroker broker({"--new-per-minute", "1"});
  std::unique_ptr<AppProcess> app = StartApp("app", broker);
  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  EXPECT_EQ(Str(Call("app", {"wayfern.ask", ten_k}).out, "status"), "ok");

  Ran limited = Call("app", {"wayfern.ask", R"({"site":"arxiv.org","task":"latest papers in cs.LG"})"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(Str(limited.out, "status"), "rate_limited") << limited.out;
  EXPECT_EQ(At(limited.out, "id"), "");
  EXPECT_FALSE(Str(limited.out, "error.message").empty()) << limited.out;
  const std::string wait = At(limited.out, "error.retry_after");
  ASSERT_TRUE(std::regex_match(wait, std::regex("[1-9][0-9]*"))) << limited.out;
  EXPECT_LE(std::stoi(wait), 60);

  // A cheatsheet already served is no new one.
  EXPECT_EQ(Str(Call("app", {"wayfern.ask", ten_k}).out, "status"), "ok");
  EXPECT_TRUE(broker.proc().WaitForStderr(" 200 rate_limited: new cheatsheets are limited to 1 a minute"))
      << broker.proc().Stderr();
}

TEST_F(EndToEndTest, SynthInvalidForACheatsheetMarkedInvalid) {
  DevBroker broker;
  std::unique_ptr<AppProcess> app = StartApp("app", broker);
  Ran r = Call("app", {"wayfern.ask", R"({"site":"sec.gov","task":"XBRL balance sheet of Apple"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Str(r.out, "status"), "synth_invalid") << r.out;
  EXPECT_EQ(At(r.out, "id"), "");
  EXPECT_FALSE(Str(r.out, "error.message").empty()) << r.out;
  EXPECT_TRUE(broker.proc().WaitForStderr(" 200 synth_invalid: the cheatsheet synthesised for sec.gov ("))
      << broker.proc().Stderr();
}

TEST_F(EndToEndTest, ServiceUnavailableComesBackAsAnErrAnswer) {
  DevBroker broker({"--unavailable-every", "2", "--retry-after", "3"});
  std::unique_ptr<AppProcess> app = StartApp("app", broker);
  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  EXPECT_EQ(Call("app", {"wayfern.ask", ten_k}).status, 0);
  Ran busy = Call("app", {"wayfern.ask", ten_k});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err,
            "backend: POST /io.orvel.wayfern/v1/ask -> 503: "
            R"({"error":"unavailable","message":"the broker is unavailable for every 2nd request; )"
            R"x(retry once after 3 s (Retry-After)"})x"
            "\n");
  EXPECT_EQ(Call("app", {"wayfern.ask", ten_k}).status, 0);
  EXPECT_TRUE(broker.proc().WaitForStderr(" 503 unavailable for every 2nd request; Retry-After 3\n"))
      << broker.proc().Stderr();
}

TEST_F(EndToEndTest, OverHttpsWithTheBrokerCertificateTrusted) {
  std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0) << "needs the openssl command";
  DevBroker broker({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(broker.url().starts_with("https://")) << broker.url();
  std::unique_ptr<AppProcess> app = StartApp("app", broker, cert);

  Ran ask = Call("app", {"wayfern.ask", R"({"site":"sec.gov","task":"latest 10-K of Apple"})"});
  EXPECT_EQ(ask.status, 0) << ask.err;
  EXPECT_EQ(Str(ask.out, "status"), "ok") << ask.out;
}

}  // namespace
}  // namespace wayfern::test
