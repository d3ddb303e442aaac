// make-json: writes one of the forwarding benchmarks' documents (payloads.h)
// to standard output.
//
//   make-json ask BYTES       an ask payload of BYTES bytes (113 below 512)
//   make-json answer BYTES    a broker answer of BYTES bytes
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "payloads.h"

int main(int argc, char** argv) {
  const long bytes = argc == 3 ? atol(argv[2]) : 0;
  const std::string_view kind = argc == 3 ? argv[1] : "";
  std::string out;
  if (kind == "ask" && bytes > 0) {
    out = wayfern::bench::AskPayload(static_cast<size_t>(bytes));
  } else if (kind == "answer" && bytes >= 1024) {
    out = wayfern::bench::AnswerDocument(static_cast<size_t>(bytes));
  } else {
    fprintf(stderr, "usage: %s ask BYTES | answer BYTES (at least 1024)\n", argv[0]);
    return 2;
  }
  return fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
