// simdjson on exactly the bytes of the app's large JSON benchmarks in
// micro_bench.cc: its DOM parse (which checks a text whole) and its minify
// (which drops white space and escapes nothing), each on its own, so that the
// app's rows read as ratios to them within one run. Built only when simdjson
// is installed (bench/setup.sh).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "payloads.h"

namespace {

using namespace wayfern;

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The documents, named after the app's row that works on the same bytes.
enum Doc { kAskFrame, kAsk, kAnswer };

std::string Document(Doc doc, size_t bytes) {
  switch (doc) {
    case kAskFrame: return bench::AskFrameBody(bytes);    // BM_AskFrameToBody
    case kAsk: return bench::AskPayload(bytes);           // BM_CheckAsk
    case kAnswer: return bench::AnswerDocument(bytes);    // BM_CompactAnswer
  }
  return {};
}

void BM_SimdjsonParse(benchmark::State& state, Doc doc) {
  const simdjson::padded_string text(Document(doc, static_cast<size_t>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SimdjsonMinify(benchmark::State& state, Doc doc) {
  const std::string text = Document(doc, static_cast<size_t>(state.range(0)));
  std::unique_ptr<char[]> out(new char[text.size()]);
  for (auto _ : state) {
    size_t size = 0;
    if (simdjson::minify(text.data(), text.size(), out.get(), size) != simdjson::SUCCESS) {
      state.SkipWithError("minify failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_SimdjsonParse, AskFrame, kAskFrame)->Arg(524288)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_SimdjsonMinify, AskFrame, kAskFrame)->Arg(524288)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_SimdjsonParse, Ask, kAsk)->Arg(524288)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_SimdjsonParse, Answer, kAnswer)->Arg(800000)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_SimdjsonMinify, Answer, kAnswer)->Arg(800000)->ComputeStatistics("min", Fastest);
// The JSON part of run.sh's ask floors: each ask case's payload (100 makes
// the 113-byte ask), parsed and minified.
BENCHMARK_CAPTURE(BM_SimdjsonParse, Ask, kAsk)->Arg(100)->Arg(1024)->Arg(65536)->ComputeStatistics("min", Fastest);
BENCHMARK_CAPTURE(BM_SimdjsonMinify, Ask, kAsk)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(65536)
    ->Arg(524288)
    ->ComputeStatistics("min", Fastest);

}  // namespace
