#!/usr/bin/env bash
# The app's JSON work against simdjson on the same bytes, from one micro_bench
# run: the fastest of REPS repetitions (5) of each row, and the ratios.
#
#   bench/json_ratios.sh [MICRO_BENCH]    (build/release/bench/micro_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bench/micro_bench}
reps=${REPS:-5}
filter='BM_(CheckAsk/524288|CompactAnswer/800000|AskFrameToBody/524288|AskFieldsAndBody|ReadFrameSmallRequest|Simdjson.*)$'
echo "== $bin --benchmark_filter='$filter' --benchmark_repetitions=$reps (fastest repetition, us)"
json=$("$bin" --benchmark_filter="$filter" --benchmark_repetitions="$reps" --benchmark_format=json 2>/dev/null)
# The fastest repetition of a row, in microseconds.
min() {
  jq -r --arg n "$1" '[.benchmarks[] | select(.run_name == $n and .run_type == "iteration") | .real_time] | min
    | if . == null then "nan" else . / 1000 end' <<<"$json"
}
ask=$(min BM_AskFrameToBody/524288)
check=$(min BM_CheckAsk/524288)
answer=$(min BM_CompactAnswer/800000)
fparse=$(min BM_SimdjsonParse/AskFrame/524288)
fmin=$(min BM_SimdjsonMinify/AskFrame/524288)
aparse=$(min BM_SimdjsonParse/Ask/524288)
nparse=$(min BM_SimdjsonParse/Answer/800000)
nmin=$(min BM_SimdjsonMinify/Answer/800000)
awk -v ask="$ask" -v check="$check" -v answer="$answer" -v fp="$fparse" -v fm="$fmin" -v ap="$aparse" \
  -v np="$nparse" -v nm="$nmin" -v small="$(min BM_AskFieldsAndBody)" -v frame="$(min BM_ReadFrameSmallRequest)" 'BEGIN {
  printf "%-40s %10s %26s %7s %s\n", "app row", "app", "simdjson", "ratio", "limit"
  printf "%-40s %10.1f %10.1f + %5.1f = %6.1f %7.3f %s\n", "BM_AskFrameToBody/524288", ask, fp, fm, fp + fm, ask / (fp + fm), "<= 1.25"
  printf "%-40s %10.1f %10.1f + %5.1f = %6.1f %7.3f %s\n", "BM_CompactAnswer/800000", answer, np, nm, np + nm, answer / (np + nm), "<= 1.2"
  printf "%-40s %10.1f %10.1f %15s %7.3f %s\n", "BM_CheckAsk/524288", check, ap, "", check / ap, "<= 1.0"
  printf "%-40s %10.3f\n%-40s %10.3f\n", "BM_AskFieldsAndBody", small, "BM_ReadFrameSmallRequest", frame
}'
