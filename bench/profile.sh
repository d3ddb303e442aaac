#!/usr/bin/env bash
# Profiles the app on one case of the forward target, against the same nginx
# broker run.sh uses: perf stat over a counted run (CPU, page faults and
# context switches per ask), then perf record while the load runs, and the
# top of perf report.
#
#   bench/profile.sh CASE       a case of ASK_CASES (bench/lib.sh): 100b 1k 64k 512k
#                               answer800k 32callers
#
# Settings (environment): SECONDS_PER_RUN (10) for the recorded run, COUNT
# (asks per caller in the counted run; 500 for 32 callers, 1000 otherwise),
# CALL_GRAPH (dwarf; "fp" for frame pointers), FREQ (samples/s, 499), OUT (a
# folder to keep perf.data and the reports in; by default the run's temporary
# folder, removed at the end), TARGET (wayfern-app; serial-floor profiles
# serial-floor instead, under the same load, to set beside the app's profile).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck disable=SC2034  # bench_start builds from here
ROOT=$PWD

# shellcheck source=bench/lib.sh
source bench/lib.sh
CASE=${1:-}
ask_case "$CASE" || { echo "usage: $0 $(ask_case_names)" >&2; exit 2; }
bytes=$CASE_BYTES conns=$CASE_CALLERS
SECS=${SECONDS_PER_RUN:-10}
COUNT=${COUNT:-$((conns > 1 ? 500 : 1000))}

bench/setup.sh
bench_start
OUT=${OUT:-$WORK/profile}
mkdir -p "$OUT"
start_nginx
url=$(case_url "$CASE_ANSWER")
payload=$WORK/ask-$bytes.json
TARGET=${TARGET:-wayfern-app}
case $TARGET in
  wayfern-app)
    start_app "$WORK/app.sock" "$url"
    app=$LAST_PID ;;
  serial-floor)
    # serial-floor posts the body the app sends, which bench-broker keeps, and
    # answers with the app's answer.
    start_bench_broker
    start_app "$WORK/body.sock" "$BROKER_URL"
    "$LOAD" --socket "$WORK/body.sock" --count 1 --method wayfern.ask --payload-file "$payload" >/dev/null
    start_app "$WORK/answer.sock" "$url"
    "$LOAD" --socket "$WORK/answer.sock" --count 1 --method wayfern.ask --payload-file "$payload" \
      --save-answer "$WORK/case.answer" >/dev/null
    start_serial_floor "$WORK/app.sock" "$WORK/case.answer" "$url/v1/ask" "$WORK/broker.body"
    app=$LAST_PID ;;
  *) echo "TARGET is wayfern-app or serial-floor" >&2; exit 2 ;;
esac
load=("$LOAD" --socket "$WORK/app.sock" --connections "$conns" --method wayfern.ask --payload-file "$payload")
"${load[@]}" --count 1 >/dev/null  # the connection to the broker, and the first call's one-time costs
echo "== $CASE: $TARGET pid $app, broker $url, payload $(wc -c <"$payload") bytes, $conns caller(s)"

echo "== perf stat -e task-clock,page-faults,context-switches -p PID, over $((conns * COUNT)) asks"
echo "   load: wayfern-load --socket SOCK --connections $conns --count $COUNT --seconds 600 --method wayfern.ask --payload-file ask-$bytes.json"
perf stat -e task-clock,page-faults,context-switches -x, -o "$OUT/stat.csv" -p "$app" &
perf_pid=$!
sleep 0.5  # perf attaches
out=$("${load[@]}" --count "$COUNT" --seconds 600)
kill -INT "$perf_pid"
wait "$perf_pid" || true
echo "   $out"
n=$(field requests "$out")
# perf's CSV: value, unit, event, ...; task-clock is in ms.
awk -F, -v n="$n" '
  $3 == "task-clock" {printf "   per ask: cpu %.1f us", $1 * 1000 / n}
  $3 == "page-faults" {printf ", page faults %.2f", $1 / n}
  $3 == "context-switches" {printf ", context switches %.2f\n", $1 / n}' "$OUT/stat.csv"

graph=(--call-graph "${CALL_GRAPH:-dwarf}")
[ "${CALL_GRAPH:-dwarf}" = fp ] && graph=(-g)
echo "== perf record ${graph[*]} -F ${FREQ:-499} -p PID, during $SECS s of load"
echo "   load: wayfern-load --socket SOCK --connections $conns --seconds $SECS --method wayfern.ask --payload-file ask-$bytes.json"
perf record "${graph[@]}" -F "${FREQ:-499}" -o "$OUT/perf.data" -p "$app" 2>"$OUT/record.log" &
perf_pid=$!
sleep 0.5
"${load[@]}" --seconds "$SECS" | sed 's/^/   /'
kill -INT "$perf_pid"
wait "$perf_pid" || true
report=(perf report -i "$OUT/perf.data" --no-children --stdio)
# Debian's libcrypto has no symbols for its assembly (SHA-256, Ed25519):
# those samples show as bare addresses, and the split by object names them.
echo "== perf report --no-children --stdio -g none --sort dso"
"${report[@]}" -g none --sort dso 2>/dev/null | grep -v '^#' | grep -v '^$' | head -8
echo "== perf report --no-children --percent-limit 1 --stdio -g none"
"${report[@]}" --percent-limit 1 -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | cut -c1-160 | head -30
echo "== perf report --no-children --percent-limit 2 --stdio | head -60 (all of it in $OUT/report.txt)"
"${report[@]}" --percent-limit 2 2>/dev/null >"$OUT/report.txt"
head -60 "$OUT/report.txt" | cut -c1-200
