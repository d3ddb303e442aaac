// wayfern-sigcheck's probe against the local broker, which must pass every
// case, and against test brokers with one planted fault each, which must be
// caught by exactly the cases that show that fault; its dry run, its bounds
// and its escaping; and the program's command line.
#include <gtest/gtest.h>
#include <httplib.h>

#include <climits>
#include <ctime>
#include <set>
#include <sstream>
#include <string>

#include "backend/headers.h"
#include "backend/verify.h"
#include "conformance/cases.h"
#include "conformance/probe.h"
#include "support/broker_fake.h"
#include "support/process.h"
#include "support/raw_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/tool_programs.h"

namespace wayfern::test {
namespace {

using conformance::ProbeOptions;
using conformance::RunProbe;

struct Probed {
  int status;
  std::string out, err;
  // The cases whose line says FAIL.
  std::set<std::string> Failed() const {
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" FAIL ") != std::string::npos) names.insert(line.substr(0, line.find(' ')));
    }
    return names;
  }
};

Probed Probe(ProbeOptions options) {
  std::ostringstream out, err;
  int status = RunProbe(options, out, err);
  return {status, out.str(), err.str()};
}

// Nothing in `text` can steer a terminal: printable ASCII and line feeds.
bool Plain(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

TEST(SigcheckTest, LocalBrokerPassesEveryCase) {
  const std::string caller = conformance::CallerOf(conformance::TestKey());
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string summary;
  } cases[] = {
      {{"--allow", caller}, "/io.orvel.wayfern", "37 of 37 cases as required"},
      // Without a base path, path-without-base would be the valid request.
      {{"--allow", caller, "--prefix", ""}, "", "36 of 36 cases as required"},
  };
  for (const Case& c : cases) {
    DevBroker broker(c.args);
    Probed p = Probe({.url = broker.url() + c.path, .timeout = std::chrono::seconds(10)});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find(c.summary), std::string::npos) << p.out;
    EXPECT_EQ(p.Failed(), std::set<std::string>{}) << p.out;
    broker.Stop();
  }
}

// One planted fault of a verifying broker.
enum class Fault {
  kNone,
  kNoBodyDigest,        // hashes no body, whatever came: the body's bytes are ignored
  kBodyUnchecked,       // takes a signature that fails when a body came, as if the body were no part of it
  kLastRepeated,        // the last of repeated header lines wins
  kSignsQuery,          // the path it checks carries the query
  kNoSkew,              // any timestamp will do
  kLenientBase64,       // padding, URL-safe letters and stray characters pass
  kAnyCaller,           // no registration
};

// The test brokers' check: VerifyRequest with the local broker's rules,
// and the caller registered, but for the one fault planted.
bool Accepts(Fault fault, const httplib::Request& req) {
  backend::HeaderMap headers;
  for (const auto& [name, value] : req.headers) {
    if (fault == Fault::kLastRepeated) {
      headers[backend::CanonicalHeaderName(name)] = value;
    } else {
      backend::AddHeaderLine(headers, name, value);
    }
  }
  if (fault == Fault::kLenientBase64) {
    for (const char* name : {"X-Orvel-Caller", "X-Orvel-Signature"}) {
      std::string& v = headers[name];
      std::erase_if(v, [](char c) { return c == '=' || c == '*'; });
      for (char& c : v) c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
  }
  std::string path = req.path;
  if (fault == Fault::kSignsQuery && req.target.find('?') != std::string::npos) {
    path += req.target.substr(req.target.find('?'));
  }
  std::optional<std::string_view> body;
  if (!req.body.empty() && fault != Fault::kNoBodyDigest) body = req.body;
  const int64_t skew = fault == Fault::kNoSkew ? INT64_MAX : 300;
  std::string verdict =
      backend::VerifyRequest({req.method, path, body}, headers, static_cast<int64_t>(time(nullptr)), skew).message();
  if (fault == Fault::kBodyUnchecked && verdict == "bad signature" && !req.body.empty()) verdict.clear();
  if (!verdict.empty()) return false;
  return fault == Fault::kAnyCaller || headers["X-Orvel-Caller"] == conformance::CallerOf(conformance::TestKey());
}

TEST(SigcheckTest, PlantedFaultIsCaughtByItsCases) {
  struct Case {
    Fault fault;
    std::string name;
    std::set<std::string> caught;
  } cases[] = {
      {Fault::kNone, "no fault", {}},
      {Fault::kNoBodyDigest,
       "ignores the body: hashes none",
       {"ask", "no-base-path", "body-white-space-kept", "body-not-utf8", "large-body", "query-not-signed",
        "non-ascii-path", "escaped-path-segments", "body-not-signed"}},
      {Fault::kBodyUnchecked,
       "ignores the body: takes a signature that fails",
       {"body-changed-one-byte", "body-not-signed", "body-signed-trimmed", "path-changed", "path-without-base",
        "path-with-query", "path-signed-escaped", "method-changed", "method-lower-case",
        "timestamp-header-changed", "other-key"}},
      {Fault::kLastRepeated, "the last repeated line wins",
       {"repeated-caller", "repeated-timestamp", "repeated-signature"}},
      {Fault::kSignsQuery, "the query is signed", {"query-not-signed", "path-with-query"}},
      {Fault::kNoSkew, "no skew", {"timestamp-stale", "timestamp-future", "timestamp-milliseconds"}},
      {Fault::kLenientBase64,
       "lenient base64",
       {"caller-padded", "caller-url-safe", "caller-stray-character", "signature-padded",
        "signature-stray-character"}},
      {Fault::kAnyCaller, "no registration", {"unregistered-caller"}},
  };
  for (const Case& c : cases) {
    FakeBroker broker;
    broker.Handle([fault = c.fault](const httplib::Request& req, httplib::Response& res) {
      if (Accepts(fault, req)) {
        res.set_content("{\"status\":\"ok\"}", "application/json");
      } else {
        res.status = 401;
        res.set_content("{\"error\":\"unauthorized\"}", "application/json");
      }
    });
    Probed p = Probe({.url = broker.url("/io.orvel.wayfern")});
    EXPECT_EQ(p.status, c.caught.empty() ? 0 : 1) << c.name << "\n" << p.out;
    EXPECT_EQ(p.Failed(), c.caught) << c.name << "\n" << p.out;
    // One request per case.
    EXPECT_EQ(broker.requests().size(), 37u) << c.name;
  }
}

TEST(SigcheckTest, DryRunSendsNothingAndShowsEachRequestEscaped) {
  FakeBroker broker;
  Probed p = Probe({.url = broker.url("/io.orvel.wayfern"), .dry_run = true, .any_caller = true});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_NE(p.out.find("# ask (must get 2xx): "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\nPOST /io.orvel.wayfern/v1/ask?lang=en&q=a+b%26c\n"), std::string::npos);
  EXPECT_NE(p.out.find("\nX-Orvel-Caller: 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo\n"), std::string::npos);
  EXPECT_NE(p.out.find("body of 256 bytes: \\u0000\\u0001"), std::string::npos);
  EXPECT_EQ(p.out.find("unregistered-caller"), std::string::npos);
  EXPECT_NE(p.out.find("36 requests to " + broker.url("/io.orvel.wayfern") + ", none sent (dry run)"),
            std::string::npos);
  EXPECT_TRUE(Plain(p.out));
}

// A broker that answers every request at once with terminal controls in its
// body, and one that never answers: the table shows the first escaped, and
// the second as no answer once each request's time is up.
TEST(SigcheckTest, HostileAnswersStayEscapedAndSilentOnesTimeOut) {
  RawBroker hostile([](RawBroker& b, int fd) {
    while (b.ReadRequest(fd)) {
      const std::string body = "\x1b]0;owned\x07\x9b" "31m\r\nX";
      SendAll(fd, "HTTP/1.1 401 No\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  Probed p = Probe({.url = hostile.url("/io.orvel.wayfern"), .timeout = std::chrono::seconds(10)});
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(Plain(p.out)) << p.out;
  EXPECT_NE(p.out.find("\\u001b]0;owned\\u0007\\x9b31m\\u000d\\u000aX"), std::string::npos) << p.out;

  RawBroker silent([](RawBroker& b, int fd) {
    b.ReadRequest(fd);
    b.WaitStopped(std::chrono::seconds(30));
  });
  Probed s = Probe({.url = silent.url(), .timeout = std::chrono::milliseconds(200), .any_caller = true});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.Failed().size(), 35u) << s.out;
  EXPECT_NE(s.out.find("no answer: Timeout was reached"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("0 of 35 cases as required"), std::string::npos) << s.out;
}

Probed Sigcheck(std::vector<std::string> args) {
  args.insert(args.begin(), WAYFERN_SIGCHECK_PATH);
  Process p({.args = args});
  std::optional<int> status = p.Wait(std::chrono::seconds(30));
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

TEST(SigcheckTest, CommandLine) {
  TempDir dir;
  const std::string printed = Sigcheck({"--print-vectors"}).out;
  const std::string file = dir.path() + "/vectors.json";
  const std::string changed_file = dir.path() + "/changed.json";
  WriteFileOrDie(file, printed);
  std::string changed = printed;
  changed.replace(changed.find("\"reason\": \"bad signature\""), 25, "\"reason\": \"stale timestamp\"");
  WriteFileOrDie(changed_file, changed);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // found in standard output and standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: wayfern-sigcheck", ""},
      {{"--print-caller"}, 0, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo\n", ""},
      {{"--check", file}, 0, "the vectors hold\n", ""},
      {{"--check", changed_file},
       1,
       "\"body-changed-one-byte\": the verifier's verdict is \"bad signature\"",
       ""},
      {{"--check", dir.path() + "/none.json"}, 2, "", "wayfern-sigcheck: "},
      {{}, 2, "", "wayfern-sigcheck: give one broker URL (try --help)\n"},
      // What the command line holds is shown escaped: no terminal sequence, no second line.
      {{"--\x1b[2J\nforged"},
       2,
       "",
       "wayfern-sigcheck: unknown option --\\u001b[2J\\u000aforged (try --help)\n"},
      {{"ftp://127.0.0.1/x"}, 2, "", "the broker URL must start with http:// or https://"},
      {{"--timeout", "0", "http://127.0.0.1:1"}, 2, "", "--timeout must be a whole number of seconds"},
      {{"--dry-run", "http://127.0.0.1:1/p"},
       0,
       "37 requests to http://127.0.0.1:1/p, none sent (dry run)\n",
       ""},
      {{"--timeout", "2", "http://127.0.0.1:1/p"}, 1, "0 of 37 cases as required", ""},
  };
  for (const Case& c : cases) {
    Probed r = Sigcheck(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
  }
}

}  // namespace
}  // namespace wayfern::test
