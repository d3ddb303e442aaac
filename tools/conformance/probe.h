// The probe of a live broker: every case (cases.h) sent once, signed at the
// current time, and the broker's answers held to what each case requires.
#ifndef WAYFERN_TOOLS_CONFORMANCE_PROBE_H_
#define WAYFERN_TOOLS_CONFORMANCE_PROBE_H_

#include <chrono>
#include <ostream>
#include <string>

namespace wayfern::conformance {

struct ProbeOptions {
  std::string url;                             // the broker's base URL, as the app is given it
  bool dry_run = false;                        // print each request instead of sending it
  std::chrono::milliseconds timeout{10'000};  // for each request, connecting included
  bool any_caller = false;                     // the broker lets every caller in: no registration case
};

// What the probe's table says of a case, from what the broker answered:
// `status` 0 when no answer came. A valid whole ask passes with a 2xx
// answer, another valid case with any answer but 401 and 403 (it may ask
// for no endpoint the broker has), an invalid case with any answer outside
// 2xx.
bool Passes(bool valid, bool whole_ask, int status);

// Runs the probe: a table on `out` with one line per case (its name, what it
// must get, the status it got, ok or FAIL, the start of the answer escaped)
// and a summary line, or with `dry_run` each request as it would go. Errors
// go to `err`. Returns the exit status: 0 when every case got what it must
// (or nothing was sent), 1 when one did not, 2 when the URL cannot be used.
int RunProbe(const ProbeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace wayfern::conformance

#endif  // WAYFERN_TOOLS_CONFORMANCE_PROBE_H_
