// The local broker's request handling, apart from HTTP: signature and caller
// checks, the two endpoints, the ids it issued and the outcomes it was told.
#ifndef WAYFERN_TOOLS_DEVBROKER_BROKER_H_
#define WAYFERN_TOOLS_DEVBROKER_BROKER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/signer.h"
#include "devbroker/catalog.h"

namespace wayfern::devbroker {

struct Options {
  std::string prefix = "/io.orvel.wayfern";  // "" or "/a/b", no trailing slash
  int64_t max_skew_seconds = 300;
  std::set<std::string> allowed;  // caller values; empty lets every caller in
};

struct Request {
  std::string method;
  std::string path;            // the decoded path, without the query
  backend::HeaderMap headers;  // names in canonical form
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;     // JSON
  std::string verdict;  // a few words for the log
};

// A caller value: 43 characters of unpadded base64 holding 32 bytes.
bool IsCallerValue(std::string_view caller);

class Broker {
 public:
  Broker(Catalog catalog, Options options) : catalog_(std::move(catalog)), options_(std::move(options)) {}

  // Checks and answers one request. Safe to call from many threads.
  Answer Handle(const Request& req, int64_t now_unix);

  // The log line of a request and its answer.
  static std::string LogLine(const Request& req, const Answer& answer);

  // What was served so far: "N ids issued, M outcomes recorded (S successes)".
  std::string Summary();

 private:
  struct Outcome {
    std::string id, envelope_id, caller;
    bool success;
    std::string evidence;  // raw JSON, or empty
  };

  Answer Ask(const std::string& caller, std::string_view body);
  Answer ReportOutcome(const std::string& caller, std::string_view body);

  const Catalog catalog_;
  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::string> issued_;  // envelope id -> the caller it was issued to
  std::vector<Outcome> outcomes_;
};

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_BROKER_H_
