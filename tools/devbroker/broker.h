// The local broker's request handling, apart from HTTP: signature and caller
// checks, the two endpoints, the ids it issued and the outcomes it was told,
// and the answers a busy broker gives when asked to play one: rate limits on
// new cheatsheets and 503s.
#ifndef WAYFERN_TOOLS_DEVBROKER_BROKER_H_
#define WAYFERN_TOOLS_DEVBROKER_BROKER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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

  // How many new cheatsheets each caller may have synthesised in any 60
  // seconds; 0 for no limit. A cheatsheet is new until the broker first
  // served it to anyone; an invalid one is synthesised anew on every ask.
  int64_t new_per_minute = 0;
  // Every n-th request (counting from the first) is answered 503; 0 for none.
  int64_t unavailable_every = 0;
  int64_t retry_after_seconds = 1;  // the Retry-After of those answers
  // Every request before this time (Unix seconds) is answered 503, with the
  // seconds left as Retry-After; 0 for none.
  int64_t unavailable_until = 0;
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
  backend::HeaderMap headers = {};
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

  Answer Ask(const std::string& caller, std::string_view body, int64_t now_unix);
  Answer ReportOutcome(const std::string& caller, std::string_view body);
  // The 503 owed to this request, if any; counts it.
  std::optional<Answer> Unavailable(int64_t now_unix);
  // 0 when `caller` may have `sheet` now: it is known, or it is new and the
  // caller's budget has room, which it then takes (and a valid sheet becomes
  // known). Otherwise the seconds until the budget has room again.
  int64_t TakeNew(const std::string& caller, const Cheatsheet& sheet, int64_t now_unix);

  const Catalog catalog_;
  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::string> issued_;  // envelope id -> the caller it was issued to
  std::vector<Outcome> outcomes_;
  uint64_t requests_ = 0;
  std::set<const Cheatsheet*> known_;                     // served at least once
  std::map<std::string, std::deque<int64_t>> synthesised_;  // caller -> times of its new ones, oldest first
};

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_BROKER_H_
