#include "backend/answer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "backend/request.h"
#include "base/strings.h"
#include "json/json.h"

namespace wayfern::backend {

const Error& ErrAnswerTooLarge() {
  static const Error* const kErr = new Error(Error::New("backend: answer exceeds max size"));
  return *kErr;
}

Result<std::string> ReadAnswer(Exchange exchange, AnswerForm form, size_t max_answer) {
  if (exchange.failure) {
    return exchange.headers_done ? Error::Wrap("backend: read body: ", exchange.failure)
                                 : RequestError(exchange.method, exchange.path, exchange.failure);
  }
  const std::string& body = exchange.body;
  if (exchange.status < 200 || exchange.status > 299) {
    // The body is quoted as it came, but never past what the caller can use:
    // a text longer than the answer limit cannot reach the daemon anyway, so
    // one byte past the limit keeps it too long without copying 32 MiB into
    // it.
    std::string_view quoted = TrimSpace(body);
    if (max_answer != SIZE_MAX) quoted = quoted.substr(0, max_answer + 1);
    std::string text = "backend: ";
    text.append(exchange.method).append(" ").append(exchange.path);
    text += " -> " + std::to_string(exchange.status) + ": ";
    text.append(quoted);
    return Error::New(std::move(text));
  }
  if (exchange.body_capped && max_answer != SIZE_MAX) return ErrAnswerTooLarge();
  if (TrimSpace(body).empty()) return std::string("{}");
  if (form == AnswerForm::kCompact) {
    // Checked and compacted in one pass. Compaction never makes an answer
    // longer than its wrapper would be, so one too long for the limit here
    // would be too long wrapped as well. The room is the body's and an eighth
    // more, for what escaping <, > and & adds (each takes six bytes), so that
    // a large answer is not copied again when its escapes outgrow the body's
    // length; never past the limit, which no answer may pass.
    std::string out;
    out.reserve(std::min(body.size() + body.size() / 8, max_answer));
    Error err = json::AppendCompact(out, body, max_answer);
    if (!err) return out;
    if (err.Is(json::ErrTooLarge())) return ErrAnswerTooLarge();
  } else if (json::Valid(body)) {
    return std::move(exchange.body);
  }
  // The wrapper escapes the body, which can make it six times as long: past
  // what the caller can use it is not built at all.
  std::string wrapped = "{\"content_type\":";
  bool fits = json::AppendString(wrapped, exchange.content_type, max_answer);
  wrapped += ",\"content\":";
  fits = fits && json::AppendString(wrapped, body, max_answer);
  wrapped += "}";
  if (!fits || wrapped.size() > max_answer) return ErrAnswerTooLarge();
  return wrapped;
}

}  // namespace wayfern::backend
