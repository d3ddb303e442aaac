// wayfern-sigcheck: the signing conformance kit for whoever builds a broker.
#include <curl/curl.h>

#include <iostream>

#include "base/error.h"
#include "base/file.h"
#include "common/args.h"
#include "conformance/cases.h"
#include "conformance/probe.h"
#include "conformance/vectors.h"

namespace wayfern::conformance {
namespace {

constexpr char kUsage[] = R"(Usage: wayfern-sigcheck [options] BROKER-URL
       wayfern-sigcheck --print-vectors
       wayfern-sigcheck --check FILE
       wayfern-sigcheck --print-caller

Checks a broker's verification of the app's request signatures: given the
broker's base URL, it sends each case of the conformance kit once and prints
one line per case. wayfern-sigcheck(1) is the reference: the cases, what each
must get, the vectors, exit statuses, examples.

Options:
  --dry-run           print each request instead of sending it
  --timeout SECONDS   limit for each request, connecting included (default 10)
  --any-caller        the broker lets every caller in: leave out the case of
                      an unregistered caller
  --print-vectors     write the test vectors (fixed keys and times) as JSON
  --check FILE        check a vectors file against this build's Signer,
                      request building and verifier; one line per fault
  --print-caller      print the test key's caller value, to register
  -h, --help          print this text and exit
)";

// The message may quote the command line, which can hold anything: it is
// shown with its control characters escaped.
int UsageError(const std::string& message) {
  std::cerr << "wayfern-sigcheck: " << EscapeControls(message) << " (try --help)\n";
  return 2;
}

// The largest vectors file read: the kit's own is about 200 KB.
constexpr size_t kMaxVectorsFile = size_t{16} << 20;

// A parse error is reported before anything else, so an unknown option beside --help still ends in
// status 2. Then the first mode present wins, in the order help, print-vectors, print-caller,
// check, and the probe runs only without any of them. Status 1 from the check means faults in the
// vectors; the probe's status is RunProbe's own.
int Main(const std::vector<std::string>& args) {
  // The flag says whether the option takes a value. The names must match those asked for with Has
  // and Last below: a mismatch there is no error, Has just gives false.
  Result<tools::ParsedArgs> parsed = tools::ParseArgs(args, {{"help", false},
                                                             {"dry-run", false},
                                                             {"timeout", true},
                                                             {"any-caller", false},
                                                             {"print-vectors", false},
                                                             {"check", true},
                                                             {"print-caller", false}});
  if (!parsed.ok()) return UsageError(parsed.error().message());
  const tools::ParsedArgs& a = *parsed;
  if (a.Has("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (a.Has("print-vectors")) {
    std::cout << VectorsJSON();
    return 0;
  }
  if (a.Has("print-caller")) {
    std::cout << CallerOf(TestKey()) << "\n";
    return 0;
  }
  if (a.Has("check")) {
    Result<std::string> text = ReadAll(a.Last("check"), kMaxVectorsFile);
    // A file that cannot be read counts as a usage error, status 2, which leaves 1 for vectors
    // that were read and found at fault.
    if (!text.ok()) return UsageError(text.error().message());
    std::vector<std::string> faults = CheckVectors(*text);
    for (const std::string& f : faults) std::cout << EscapeControls(f, false) << "\n";
    if (faults.empty()) std::cout << "the vectors hold\n";
    return faults.empty() ? 0 : 1;
  }
  // Only the probe looks at positionals; the modes above have returned by now and ignore them.
  if (a.positionals.size() != 1) return UsageError("give one broker URL");

  ProbeOptions options;
  options.url = a.positionals[0];
  options.dry_run = a.Has("dry-run");
  options.any_caller = a.Has("any-caller");
  if (a.Has("timeout")) {
    std::string t = a.Last("timeout");
    // The order of the tests keeps std::stoi from throwing: an empty text, as from --timeout=, and
    // anything but digits are refused first, and four digits cannot overflow an int. 0 and 0000
    // fail the last test, while 0010 passes as 10.
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos || std::stoi(t) == 0) {
      return UsageError("--timeout must be a whole number of seconds from 1 to 9999, not " + Quote(t));
    }
    options.timeout = std::chrono::seconds(std::stoi(t));
  }
  // libcurl's global set-up has to come before the probe's transfers and before any thread that
  // uses the library.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return RunProbe(options, std::cout, std::cerr);
}

}  // namespace
}  // namespace wayfern::conformance

int main(int argc, char** argv) {
  // argv[0] stays in the vector because ParseArgs starts at index 1.
  return wayfern::conformance::Main(std::vector<std::string>(argv, argv + argc));
}
