/*
 * Puts a set of signed cases to a broker through libcurl, one request at a time, and tabulates
 * whether the status that came back is what the case demands. RunProbe drives it: it checks the
 * URL's scheme, has the cases built, and then either prints them through PrintRequest or passes
 * them one by one through Send and Passes to a table row. Send returns failures inside its Answer,
 * with status 0 as the mark of no answer that both Passes and the table go by. Must puts into
 * words the rule Passes applies, so the two have to change together.
 */
#include "conformance/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "backend/curl_env.h"
#include "base/error.h"
#include "base/url.h"
#include "conformance/cases.h"

namespace wayfern::conformance {
namespace {

// What is kept of an answer body: enough for its first words in the table.
constexpr size_t kAnswerKept = 4096;
// How much of an answer, and of a body in a dry run, the output shows.
constexpr size_t kExcerpt = 72;

// A transfer that breaks off midway can leave bytes in body while status is still 0. Test status
// first; body counts when it is not 0, error when it is.
struct Answer {
  int status = 0;     // 0: none came
  std::string body;   // its first kAnswerKept bytes
  std::string error;  // why none came
};

// The write callback. It reports the full length even for bytes it drops, because libcurl takes a
// smaller count as a write error and ends the transfer. With 4000 bytes kept and 1000 arriving, it
// appends 96 and returns 1000.
size_t KeepSome(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() < kAnswerKept) body->append(data, std::min(len, kAnswerKept - body->size()));
  return len;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Blocks until the answer is complete, the transfer fails or the time is up. The first failed
// append short-circuits the later ones through built, so one test after the list is done covers
// them.
Answer Send(const Case& c, const backend::CurlEnvironment& env, std::chrono::milliseconds timeout) {
  Answer a;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  curl_slist* raw = nullptr;
  bool built = true;
  for (const auto& [name, value] : c.headers) {
    built = built && backend::AppendHeader(raw, (name + ": " + value).c_str());
  }
  // libcurl's own additions: a form Content-Type for a POST without a body,
  // and Expect: 100-continue for a large one.
  built = built && backend::AppendHeader(raw, "Expect:");
  // A header name with nothing after the colon tells libcurl to leave out its own header of that
  // name.
  if (!c.body) built = built && backend::AppendHeader(raw, "Content-Type:");
  // The list gets its owner before the check below, so the early return frees what was already
  // appended.
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  if (!easy || !built) {
    a.error = "out of memory";
    return a;
  }
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, c.url.c_str());
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Connecting gets at most 5 seconds of the whole limit: 10000 ms gives 5000 here, 3000 ms gives
  // 3000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(timeout.count(), 5000)));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepSome);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
  backend::SetProxyAndTrust(e, env, c.scheme);
  // Stays unset for a case without a body, which keeps that apart from a body of zero bytes.
  std::optional<std::string_view> body;
  if (c.body) body = *c.body;
  backend::SetRequest(e, c.method, body, headers.get());
  CURLcode rc = curl_easy_perform(e);
  // The status stays 0 on this path, so the case fails whatever it requires.
  if (rc != CURLE_OK) {
    a.error = curl_easy_strerror(rc);
    return a;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  a.status = static_cast<int>(status);
  return a;
}

// The longest of these texts, "not 401/403", has 11 characters, the width RunProbe gives the
// column.
std::string Must(const Case& c) {
  if (!c.valid) return "not 2xx";
  return c.whole_ask ? "2xx" : "not 401/403";
}

// `text` escaped and cut to `n` bytes of escaped text, with "..." when cut.
std::string Excerpt(std::string_view text, size_t n) {
  std::string out = EscapeControls(text, false);
  if (out.size() > n) {
    // The text is longer than n here, so out[n] exists; it is the first byte to be dropped. If it
    // continues a character, the cut moves back to that character's lead byte and drops it whole.
    // The dots come on top of n.
    size_t cut = n;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

// Counts bytes. Text wider than the column pushes the row to the right but still gets its
// separating space.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s + " ";
}

void PrintRequest(const Case& c, std::ostream& out) {
  out << "# " << c.name << " (must get " << Must(c) << "): " << c.about << "\n";
  out << c.method << " " << EscapeControls(c.target, false) << "\n";
  for (const auto& [name, value] : c.headers) out << name << ": " << EscapeControls(value, false) << "\n";
  // An empty body prints as "body of 0 bytes", a missing one as "no body".
  if (c.body) {
    out << "body of " << c.body->size() << " bytes: " << Excerpt(*c.body, 200) << "\n";
  } else {
    out << "no body\n";
  }
  out << "\n";
}

}  // namespace

bool Passes(bool valid, bool whole_ask, int status) {
  // Must come first: otherwise an invalid case would pass against a broker that cannot be reached.
  // With an answer, 404 passes an invalid case and a valid one that is no whole ask, but fails a
  // whole ask.
  if (status == 0) return false;
  const bool two_xx = status >= 200 && status <= 299;
  if (!valid) return !two_xx;
  return whole_ask ? two_xx : status != 401 && status != 403;
}

int RunProbe(const ProbeOptions& options, std::ostream& out, std::ostream& err) {
  if (!options.url.starts_with("http://") && !options.url.starts_with("https://")) {
    err << "wayfern-sigcheck: the broker URL must start with http:// or https://, not "
        << Quote(RedactURL(options.url)) << "\n";
    return 2;
  }
  // One reading of the clock serves the whole set, which is built before the first request goes
  // out.
  Result<std::vector<Case>> cases = BuildCases(options.url, static_cast<int64_t>(std::time(nullptr)));
  if (!cases.ok()) {
    err << "wayfern-sigcheck: " << EscapeControls(cases.error().message(), false) << "\n";
    return 2;
  }
  // Done before the dry run branches off, so its listing and both totals leave the case out too.
  std::erase_if(*cases, [&](const Case& c) { return c.registration && options.any_caller; });
  if (options.dry_run) {
    for (const Case& c : *cases) PrintRequest(c, out);
    out << cases->size() << " requests to " << EscapeControls(RedactURL(options.url), false)
        << ", none sent (dry run)\n";
    return 0;
  }

  const backend::CurlEnvironment env = backend::CurlEnvironment::Read();
  // Starts at the length of the heading "case".
  size_t width = 4;
  for (const Case& c : *cases) width = std::max(width, c.name.size());
  out << Pad("case", width) << Pad("must get", 11) << Pad("got", 4) << Pad("pass", 4) << "answer\n";
  size_t passed = 0;
  for (const Case& c : *cases) {
    Answer a = Send(c, env, options.timeout);
    const bool ok = Passes(c.valid, c.whole_ask, a.status);
    passed += ok;
    std::string got = a.status ? std::to_string(a.status) : "-";
    std::string said = a.status ? Excerpt(a.body, kExcerpt) : "no answer: " + Excerpt(a.error, kExcerpt);
    out << Pad(c.name, width) << Pad(Must(c), 11) << Pad(got, 4) << Pad(ok ? "ok" : "FAIL", 4) << said << "\n";
    // Shows the row at once; the next request may wait for its full timeout.
    out.flush();
  }
  out << passed << " of " << cases->size() << " cases as required by " << EscapeControls(RedactURL(options.url), false)
      << "\n";
  return passed == cases->size() ? 0 : 1;
}

}  // namespace wayfern::conformance
