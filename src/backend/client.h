// The broker client: one signed HTTP request per call, the answer turned into
// a JSON payload or an error that names the request.
#ifndef WAYFERN_BACKEND_CLIENT_H_
#define WAYFERN_BACKEND_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/answer.h"  // ErrAnswerTooLarge
#include "backend/call.h"
#include "backend/signer.h"
#include "base/context.h"
#include "base/error.h"

namespace wayfern::backend {

struct Config {
  std::string BaseURL;  // scheme, host and optional path prefix; required
  HeaderMap Headers;    // added to every request, over everything else
  // Overall limit for one request, answer body included: zero selects 300 s,
  // a negative value sets none.
  std::chrono::nanoseconds Timeout{0};
  Signer Sign;  // required
  // The longest answer the caller can pass on, or zero for no limit. A
  // non-JSON answer whose wrapper would be longer fails with
  // ErrAnswerTooLarge() instead of being built; a JSON answer is returned as
  // it came, since compaction may still bring it within the limit. A 2xx
  // answer longer than the 32 MiB read of it fails with ErrAnswerTooLarge()
  // too, whatever those 32 MiB hold.
  size_t MaxAnswerSize = 0;
  // The transfer loops HTTP/2 calls are spread over (over TLS; a plain HTTP
  // base URL has none), each with a thread, a connection pool and at most one
  // HTTP/2 connection to the broker while its streams suffice: zero picks one
  // per processor the process may run on, at most kMaxLoops. HTTP/1.1 calls
  // run on the calling thread, each on a lane of its own (a connection pool
  // of one); lanes no call holds are kept for later calls, up to the idle
  // connections the loops leave of the 32 kept.
  int Loops = 0;
};

// The most transfer loops a Client runs.
inline constexpr int kMaxLoops = 8;

class Client {
 public:
  virtual ~Client() = default;
  // Sends the call's method to the base URL followed by its path, with the
  // non-empty entries of its query and headers, and its body unless it is
  // blank. Returns only when the exchange is over: one valid JSON text, or
  // an error.
  virtual Result<std::string> Do(const ContextPtr& ctx, const BrokerCall& call) const = 0;

  // As Do, but the answer comes back as a frame carries a JSON value:
  // compact, with <, >, &, U+2028 and U+2029 escaped. What the app forwards
  // to the daemon is this form: the client makes it while it checks the
  // answer, in one pass over it instead of two. An answer whose compact
  // form is longer than Config::MaxAnswerSize fails with ErrAnswerTooLarge().
  // This default compacts what Do returns.
  virtual Result<std::string> DoCompact(const ContextPtr& ctx, const BrokerCall& call) const;
};

// Builds the one Client of the process, reading the proxy and trust-store
// variables of the environment now. An HTTP/2 call goes to the loop with the
// fewest calls under way (the first of them, on a tie), and runs on the
// calling thread when that loop had none; otherwise the loop's thread, or
// the caller driving it, runs it. So HTTP/2 calls share connections only once
// they outnumber the loops, and a lone call never waits for another thread;
// nor does an HTTP/1.1 call, ever. Keep the Client for the life of the
// process: destroying it stops the loops' threads, and no call may be
// running then.
Result<std::shared_ptr<const Client>> New(Config cfg);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_CLIENT_H_
