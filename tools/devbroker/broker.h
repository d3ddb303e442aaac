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

  // What the broker remembers is bounded, whatever its callers do: the state
  // of the most recent `max_callers` callers (the ids issued to them and the
  // times of their new cheatsheets), and the most recent
  // `max_ids_per_caller` ids of each. A caller pushed out starts afresh: its
  // older ids are unknown to outcome reports and its budget is full again.
  size_t max_callers = 1024;
  size_t max_ids_per_caller = 4096;
};

struct IncomingRequest {
  std::string method;
  std::string path;            // the decoded path, without the query
  backend::HeaderMap headers;  // names in canonical form
  std::string body;
  std::string target = "";  // the path and query as the request line wrote them
};

struct Answer {
  int status = 200;
  std::string body;     // JSON; any bytes when forwarded or replayed
  std::string verdict;  // a few words for the log
  backend::HeaderMap headers = {};
};

// A caller value: 43 characters of unpadded base64 holding 32 bytes.
bool IsCallerValue(std::string_view caller);

// A value a peer sent, as a log line shows it: as it is when it is plain
// printable ASCII without spaces, quotes or backslashes, else quoted with
// escapes, so that it can neither steer a terminal nor pass for more of the
// line.
std::string LogValue(std::string_view value);

// One request's log line: method, path, "caller=" the caller value (or "-"),
// the status and the verdict, whose control characters are escaped. One
// request is always one line.
std::string LogLine(std::string_view method, std::string_view path, const std::string* caller, int status,
                    std::string_view verdict);

class Broker {
 public:
  Broker(Catalog catalog, Options options) : catalog_(std::move(catalog)), options_(std::move(options)) {}

  // Checks and answers one request. Safe to call from many threads.
  Answer Handle(const IncomingRequest& req, int64_t now_unix);
  // The checks Handle makes before it looks at the endpoint: the 503 of a
  // busy broker, the signature, the clock skew and the allow-list. The
  // refusal, or nullopt for a request that passes. Safe to call from many
  // threads.
  std::optional<Answer> Refuse(const IncomingRequest& req, int64_t now_unix);

  // The log line of a request and its answer.
  static std::string LogLine(const IncomingRequest& req, const Answer& answer);

  // What was served so far: "N ids issued, M outcomes recorded (S successes)".
  std::string Summary();

 private:
  // What the broker keeps of one caller.
  struct CallerState {
    uint64_t last_seen = 0;             // the request count when it last asked
    std::deque<int64_t> synthesised;    // times of its new cheatsheets, oldest first
    std::deque<std::string> ids;        // ids issued to it, oldest first ...
    std::set<std::string, std::less<>> id_set;  // ... and the same for lookups
  };

  Answer Ask(const std::string& caller, std::string_view body, int64_t now_unix);
  Answer ReportOutcome(const std::string& caller, std::string_view body);
  // The 503 owed to this request, if any; counts it.
  std::optional<Answer> Unavailable(int64_t now_unix);
  // 0 when `caller` may have `sheet` now: it is known, or it is new and the
  // caller's budget has room, which it then takes (and a valid sheet becomes
  // known). Otherwise the seconds until the budget has room again.
  int64_t TakeNew(const std::string& caller, const Cheatsheet& sheet, int64_t now_unix);

  // The state of `caller`, made if need be; pushes the least recently seen
  // caller out past Options::max_callers. Needs mu_.
  CallerState& StateOf(const std::string& caller);

  const Catalog catalog_;
  const Options options_;
  std::mutex mu_;
  std::map<std::string, CallerState, std::less<>> callers_;
  uint64_t requests_ = 0;
  uint64_t issued_ = 0, outcomes_ = 0, successes_ = 0;  // counts since the start
  std::set<const Cheatsheet*> known_;                   // served at least once
};

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_BROKER_H_
