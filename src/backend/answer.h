// The answer rules: what an exchange with the broker, once over, means for
// the caller. They are the app's protocol with the broker, written apart from
// the transport that runs the exchange: no I/O, no libcurl.
#ifndef WAYFERN_BACKEND_ANSWER_H_
#define WAYFERN_BACKEND_ANSWER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wayfern::backend {

// "backend: answer exceeds max size", unwrapped, for Config::MaxAnswerSize.
const Error& ErrAnswerTooLarge();

// An exchange as the transport hands it over once it is over.
struct Exchange {
  // The request, as error texts name it: its method and decoded path.
  std::string_view method = {}, path = {};
  // Set when the exchange did not complete (cancelled, the client closed, a
  // failure of the connection or the protocol); the answer fields then mean
  // nothing. Its text is shown as it is: a password is already out of it.
  Error failure = {};
  bool headers_done = false;  // the final answer's header block had been read
  long status = 0;
  std::string_view content_type = {};  // the answer's first Content-Type value, or empty
  std::string body = {};               // as read
  // The answer was longer than the client reads: `body` is its beginning.
  bool body_capped = false;
};

enum class AnswerForm {
  kAsSent,   // a JSON answer comes back as it came (Client::Do)
  kCompact,  // in a frame's form: compact, with <, >, &, U+2028 and U+2029
             // escaped (Client::DoCompact)
};

// The rules, in order:
//   - a failure before the answer's header block was read is the request's
//     ("backend: POST /v1/ask: <failure>"); one after, the body's ("backend:
//     read body: <failure>"); either wraps the failure;
//   - a status outside 2xx is an error that wraps nothing: "backend: POST
//     /v1/ask -> 404: <body with white space trimmed>", the body cut one
//     byte past `max_answer` (too long still, but never a 32 MiB copy);
//   - a 2xx answer cut at the client's cap, for a caller with a limit
//     (`max_answer` not SIZE_MAX), is ErrAnswerTooLarge(): what was read is
//     only its beginning, and judged as a whole answer its white space or a
//     valid JSON text at its start could pass for one that fits;
//   - a blank body is "{}";
//   - a JSON body comes back in `form`; compacted, one longer than
//     `max_answer` is ErrAnswerTooLarge() (as sent it comes back whatever its
//     length: compaction may still bring it within a caller's limit);
//   - anything else is wrapped as {"content_type":"...","content":"..."},
//     never built past `max_answer`: ErrAnswerTooLarge() instead.
// `max_answer` is SIZE_MAX for no limit.
Result<std::string> ReadAnswer(Exchange exchange, AnswerForm form, size_t max_answer);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_ANSWER_H_
