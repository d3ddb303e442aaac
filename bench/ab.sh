#!/usr/bin/env bash
# Compares two builds of the app on one case of the forward target, side by
# side against one nginx: both apps run at once, and 2-second runs of the load
# alternate between them, so that both see the same neighbours. Prints each
# run's p50, asks per second and the app's CPU per ask (from /proc/PID/stat),
# then the medians.
# On a shared machine this tells a change apart from the noise where run.sh's
# ratios, whose floors move with the machine, cannot.
#
#   bench/ab.sh OLD_APP NEW_APP CASE    CASE from ASK_CASES (bench/lib.sh): 100b 1k 64k
#                                       512k answer800k 32callers
#
#   e.g.  git stash; cmake --build --preset release; cp build/release/wayfern-app /tmp/old
#         git stash pop; bench/ab.sh /tmp/old build/release/wayfern-app answer800k
#
# Settings (environment): REPS (5), SECONDS_PER_RUN (2), CALLERS (the case's
# callers instead), NGINX_WORKERS (1), SCHEME (http; h2 sends the asks to
# nginx over TLS and HTTP/2 instead, for the cases of the small answer).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 OLD_APP NEW_APP CASE" >&2; exit 2; }
OLD=$(realpath "$1")
NEW=$(realpath "$2")
cd "$(dirname "$0")/.."
# shellcheck disable=SC2034  # bench_start builds from here
ROOT=$PWD
# shellcheck source=bench/lib.sh
source bench/lib.sh
ask_case "$3" || { echo "usage: $0 OLD_APP NEW_APP $(ask_case_names)" >&2; exit 2; }
bytes=$CASE_BYTES conns=${CALLERS:-$CASE_CALLERS} broker=$CASE_ANSWER
REPS=${REPS:-5}
SECS=${SECONDS_PER_RUN:-2}

bench/setup.sh
bench_start
start_nginx
url=$(case_url "$broker")
scheme=${SCHEME:-http}
tls_env=()
case $scheme in
  http) ;;
  h2)
    [ "$broker" = small ] || { echo "$0: SCHEME=h2 takes only the cases of the small answer" >&2; exit 2; }
    url=$SMALL_TLS_URL tls_env=(SSL_CERT_FILE="$NGINX_CERT")
    ;;
  *) echo "$0: SCHEME is http or h2, not $scheme" >&2; exit 2 ;;
esac
declare -A PID P50 CPU RPS
for side in old new; do
  # shellcheck disable=SC2034  # the program start_app runs
  APP=$OLD
  [ "$side" = new ] && APP=$NEW
  start_app "$WORK/$side.sock" "$url" "${tls_env[@]}"
  PID[$side]=$LAST_PID
done
load() {
  "$LOAD" --socket "$WORK/$1.sock" --connections "$conns" --method wayfern.ask --payload-file "$WORK/ask-$bytes.json" "${@:2}"
}

echo "== $3 over $scheme: $bytes-byte payload, $broker answer, $conns caller(s); old $OLD, new $NEW"
for side in old new; do load "$side" --count 20 >/dev/null; done  # connections made, first-call costs paid
for rep in $(seq "$REPS"); do
  for side in old new; do
    before=$(cpu_us "${PID[$side]}")
    out=$(load "$side" --seconds "$SECS")
    after=$(cpu_us "${PID[$side]}")
    n=$(field requests "$out")
    p50=$(field p50_us "$out")
    rps=$(field rps "$out")
    cpu=$(per_call $((after - before)) "$n")
    P50[$side]+=" $p50"
    CPU[$side]+=" $cpu"
    RPS[$side]+=" $rps"
    errors=$(field errors "$out")
    echo "   rep $rep $side: p50 $p50 us, $rps asks/s, app cpu per ask $cpu us"
    [ "$errors" = 0 ] || echo "   ^ $errors errors" >&2
  done
done
for side in old new; do
  # shellcheck disable=SC2086  # the lists split into their numbers
  echo "$side: p50 median $(median ${P50[$side]}) us, $(median ${RPS[$side]}) asks/s, app cpu per ask median $(median ${CPU[$side]}) us"
done
