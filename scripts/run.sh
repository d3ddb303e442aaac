#!/usr/bin/env bash
# Sets up, builds and runs the app against a local broker:
#   1. installs the Debian packages that building and running need (scripts/setup.sh
#      --run: no test or lint toolchain) and builds the three programs in build/run,
#      without tests or benchmarks;
#   2. starts wayfern-devbroker on a free loopback port and wayfern-app on
#      run/wayfern.sock (manifest, identity and logs in run/ as well; the
#      identity is created on the first run);
#   3. shows a short session with wayfern-call: a summary of the help document
#      (the methods and the broker), an ask, and an outcome report for the id
#      the ask returned;
#   4. keeps both serving until Ctrl-C, then stops them.
#
# Usage: scripts/run.sh [--demo] [--replay DIR | --record DIR --upstream ORIGIN]
#   --demo     stop both right after the session, for scripts and CI (no terminal
#              or standard input needed); WAYFERN_DEMO=1 does the same.
#   --replay DIR
#              the local broker answers from the recordings in DIR instead of
#              its catalog (signatures are still checked); a call that was not
#              recorded gets a 404 naming the closest recordings.
#   --record DIR --upstream ORIGIN
#              the local broker forwards every call to ORIGIN (https://HOST[:PORT])
#              and records the exchanges in DIR. The app's base URL path is
#              /io.orvel.wayfern, so the upstream's must be that too.
set -euo pipefail
cd "$(dirname "$0")/.."

demo="${WAYFERN_DEMO:-0}"
broker_mode=()
record="" replay="" upstream=""
usage_error() {
  echo "run.sh: $1 (try --help)" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) demo=1 ;;
    --replay | --record | --upstream)
      if [ $# -lt 2 ] || [ -z "$2" ]; then usage_error "$1 needs a value"; fi
      case "$1" in
        --replay) replay=$2 ;;
        --record) record=$2 ;;
        --upstream) upstream=$2 ;;
      esac
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) usage_error "unknown argument $1" ;;
  esac
  shift
done
if [ -n "$replay" ] && [ -n "$record" ]; then usage_error "--replay and --record do not go together"; fi
if [ -n "$record" ] && [ -z "$upstream" ]; then usage_error "--record needs --upstream ORIGIN"; fi
if [ -n "$upstream" ] && [ -z "$record" ]; then usage_error "--upstream goes with --record"; fi
if [ -n "$replay" ]; then broker_mode=(--replay "$replay"); fi
if [ -n "$record" ]; then broker_mode=(--record "$record" --upstream "$upstream"); fi

scripts/setup.sh --run
bin=build/run
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DWAYFERN_BENCH=OFF >/dev/null
cmake --build "$bin" --target wayfern-app wayfern-call wayfern-devbroker

app="$bin/wayfern-app"
call="$bin/tools/wayfern-call"
devbroker="$bin/tools/wayfern-devbroker"
run=run
sock="$run/wayfern.sock"
mkdir -p "$run"
if [ ! -f "$run/manifest.json" ]; then
  version=$(sed -n 's/^project(wayfern-app VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  printf '{\n  "app_version": "%s"\n}\n' "${version:-dev}" >"$run/manifest.json"
fi

broker_pid="" app_pid="" tail_pid=""
# shellcheck disable=SC2317  # called through the EXIT trap
stop_all() {
  local status=$? failed=0
  trap - EXIT INT TERM
  [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null || true
  # The app first: it may still be waiting on the broker.
  for pid in $app_pid $broker_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $app_pid $broker_pid; do
    wait "$pid" 2>/dev/null || {
      echo "run.sh: process $pid did not stop cleanly (status $?)" >&2
      failed=1
    }
  done
  if [ -e "$sock" ]; then
    echo "run.sh: wayfern-app left $sock behind; removing it" >&2
    rm -f "$sock"
    failed=1
  fi
  [ -z "$app_pid$broker_pid" ] || echo "== stopped wayfern-app and wayfern-devbroker"
  if [ "$status" -eq 0 ] && [ "$failed" -ne 0 ]; then status=1; fi
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# waits up to 10 s for a condition while the process `pid` lives.
wait_for() {
  local pid=$1 what=$2 log=$3
  shift 3
  for _ in $(seq 200); do
    if "$@"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: $what exited; its log:" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "run.sh: $what did not start within 10 s; its log:" >&2
  cat "$log" >&2
  return 1
}

"$devbroker" --listen 127.0.0.1:0 ${broker_mode[@]+"${broker_mode[@]}"} </dev/null >"$run/devbroker.out" 2>"$run/devbroker.log" &
broker_pid=$!
wait_for "$broker_pid" wayfern-devbroker "$run/devbroker.log" grep -q '^listening on ' "$run/devbroker.out"
base="$(sed -n 's/^listening on //p' "$run/devbroker.out")/io.orvel.wayfern"

rm -f "$sock"
# The local broker is on loopback: a proxy set for the machine must not
# come between.
NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}" WAYFERN_BACKEND_URL="$base" "$app" --socket "$sock" --manifest "$run/manifest.json" \
  --identity "$run/identity.json" </dev/null 2>"$run/app.log" &
app_pid=$!
wait_for "$app_pid" wayfern-app "$run/app.log" test -S "$sock"

echo "== wayfern-devbroker at $base (log: $run/devbroker.log)"
echo "== wayfern-app on $sock (log: $run/app.log)"

# Shows a command as one would type it.
show_command() {
  printf '\n$'
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_./:=@+-]+$ ]]; then
      printf ' %s' "$a"
    else
      printf " '%s'" "${a//\'/\'\\\'\'}"
    fi
  done
  printf '\n'
}
# Shows a command, then runs it.
show() {
  show_command "$@"
  "$@"
}

# The help document is long: its methods and broker, and how to see the rest.
show_command "$call" --socket "$sock" --compact wayfern.help
help=$("$call" --socket "$sock" --compact wayfern.help)
printf '  wayfern-app %s, broker %s\n' \
  "$(sed -n 's/.*"version":"\([^"\\]*\)".*/\1/p' <<<"$help")" \
  "$(sed -n 's/.*"backend":"\([^"\\]*\)".*/\1/p' <<<"$help")"
grep -o '"method":"[^"\\]*","plane":"[^"\\]*"' <<<"$help" |
  sed 's/"method":"\([^"]*\)","plane":"\([^"]*\)"/  \1 (\2)/' | awk '!seen[$0]++'
printf '  (the whole document, with each method'"'"'s parameters: %s --socket %s wayfern.help)\n' "$call" "$sock"

ask='{"site": "sec.gov", "task": "find the latest 10-K annual report of Apple"}'
answer=$(show "$call" --socket "$sock" --pretty wayfern.ask "$ask")
echo "$answer"
id=$(sed -n 's/^  "id": "\([^"]*\)",$/\1/p' <<<"$answer")
if [ -z "$id" ]; then
  echo "run.sh: the ask returned no id" >&2
  exit 1
fi

show "$call" --socket "$sock" --pretty wayfern.report_outcome \
  "{\"envelope_id\": \"$id\", \"success\": true, \"evidence\": {\"what_happened\": \"every step ran as written\"}}"

printf '\n== what the broker saw:\n'
sed 's/^/  /' "$run/devbroker.log"

if [ "$demo" = 1 ]; then
  exit 0
fi

cat <<EOF

== serving until Ctrl-C. In another terminal, from $(pwd):
  $call --socket $sock wayfern.ask '{"site": "github.com/actions", "task": "show the logs of the failed build"}'
  $call --help
== log lines from here on:
EOF
tail -n 0 -f "$run/devbroker.log" "$run/app.log" &
tail_pid=$!
# Until Ctrl-C, or until either of them ends by itself.
wait -n "$broker_pid" "$app_pid" || true
echo "run.sh: a process ended by itself" >&2
exit 1
