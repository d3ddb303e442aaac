#!/usr/bin/env bash
# Builds the programs it runs (release preset) and measures the app beside its floors, in one
# run, on this machine: every figure is a median over REPS runs, app and floor
# runs interleaved, and every target is a ratio against a floor measured here.
# The app and floor columns are medians of each side's runs; for socket
# comparisons the ratio is the median of the ratios of neighbouring runs.
# Sections and rows print in the order of the targets below.
#
#   bench/run.sh                 all targets
#   bench/run.sh help memory     only some: help forward sign h2 startup memory peer scaling
#
# Settings (environment): REPS (7), SECONDS_PER_RUN (2), IDLE_CONNS (10000);
# for peer and scaling, CPUS (a taskset CPU list; the first 9 cores by
# default, or all of them on a smaller machine) to which nginx, the programs
# measured and the load are pinned, and PEER_DIR, the folder of the Go program
# the peer target builds and sets beside the app (skipped without it or
# without go).
# The forward, memory, peer and scaling targets need nginx, which
# bench/setup.sh installs when it is missing (with simdjson, for the forward
# floors' JSON anchor, and go for the peer); the h2 target nghttpx and
# openssl. Only loopback addresses are used.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck disable=SC2034  # bench_start builds from here
ROOT=$PWD

REPS=${REPS:-7}
SECS=${SECONDS_PER_RUN:-2}
IDLE_CONNS=${IDLE_CONNS:-10000}
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(help forward sign h2 startup memory peer scaling)
want() { [[ " ${TARGETS[*]} " == *" $1 "* ]]; }
CPUS=${CPUS:-0-$(($(nproc) < 9 ? $(nproc) - 1 : 8))}
PEER_NGINX_WORKERS=8

if want forward || want memory || want peer || want scaling; then bench/setup.sh; fi
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_start

# A descriptor per connection on both sides: 10,000 idle ones need as many
# in the load tool, and the app lifts its own soft limit.
ulimit -n "$(ulimit -Hn)"

verdict() { awk -v r="$1" -v lim="$2" -v dir="$3" 'BEGIN {ok = (dir == "max") ? r <= lim : r >= lim; print ok ? "met" : "MISSED"}'; }
status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
descriptors_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

ROWS=()
row() { ROWS+=("$(printf '%-56s %14s %14s %8s %10s  %s' "$@")"); }

echo "== machine: nproc=$(nproc), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), kernel $(uname -r), $(date -u +%F)"
echo "== reps=$REPS seconds_per_run=$SECS; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The broker of the targets other than forward, which keeps the body the app
# sent last.
start_bench_broker

# The app's real answers, which frame-echo then serves byte for byte.
start_app "$WORK/app.sock" "$BROKER_URL"
APP_PID=$LAST_PID
"$LOAD" --socket "$WORK/app.sock" --count 1 --method wayfern.help --save-answer "$WORK/help.answer" >/dev/null
echo "== help answer: $(wc -c <"$WORK/help.answer") bytes"
start_frame_echo "$WORK/base-help.sock" "$WORK/help.answer"

# The body the app sends for each payload (keys sorted, compacted), as the
# broker received it: curl-post posts exactly these bytes.
if want forward || want scaling; then
  for bytes in "${ASK_SIZES[@]}"; do
    out=$("$LOAD" --socket "$WORK/app.sock" --count 1 --method wayfern.ask --payload-file "$WORK/ask-$bytes.json")
    [ "$(field errors "$out")" = 0 ] || { echo "ask of $bytes bytes: $out" >&2; exit 1; }
    cp "$WORK/broker.body" "$WORK/ask-$bytes.body"
    echo "== payload ask-$bytes.json: $(wc -c <"$WORK/ask-$bytes.json") bytes, sent to the broker as $(wc -c <"$WORK/ask-$bytes.body")"
  done
fi

# Runs `load` against the app and frame-echo, interleaved, REPS times; sets
# RES_<who>_<key> to the medians of rps, p50_us and p99_us.
compare_socket() {
  local conns=$1
  shift
  local a_rps=() a_p50=() a_p99=() b_rps=() b_p50=() b_p99=() r_rps=() r_p50=() r_p99=() out order
  for rep in $(seq "$REPS"); do
    # Alternate who goes first, so that neither always follows the other.
    order="app base"
    [ $((rep % 2)) = 0 ] && order="base app"
    for who in $order; do
      local sock=$WORK/app.sock
      [ "$who" = base ] && sock=$WORK/base-$SOCK_KIND.sock
      out=$("$LOAD" --socket "$sock" --connections "$conns" --seconds "$SECS" "$@")
      echo "   $who rep $rep: $out"
      [ "$(field errors "$out")" = 0 ] || echo "   ^ errors" >&2
      if [ "$who" = app ]; then
        a_rps+=("$(field rps "$out")") a_p50+=("$(field p50_us "$out")") a_p99+=("$(field p99_us "$out")")
      else
        b_rps+=("$(field rps "$out")") b_p50+=("$(field p50_us "$out")") b_p99+=("$(field p99_us "$out")")
      fi
    done
    r_rps+=("$(ratio "${a_rps[-1]}" "${b_rps[-1]}")") r_p50+=("$(ratio "${a_p50[-1]}" "${b_p50[-1]}")")
    r_p99+=("$(ratio "${a_p99[-1]}" "${b_p99[-1]}")")
  done
  # Each rep's app and frame-echo runs are neighbours in time and see much the
  # same load from the rest of the machine: the median of their ratios is
  # the figure that is compared with the target.
  RES_ratio_rps=$(median "${r_rps[@]}") RES_ratio_p50=$(median "${r_p50[@]}") RES_ratio_p99=$(median "${r_p99[@]}")
  RES_app_rps=$(median "${a_rps[@]}") RES_app_p50=$(median "${a_p50[@]}") RES_app_p99=$(median "${a_p99[@]}")
  RES_base_rps=$(median "${b_rps[@]}") RES_base_p50=$(median "${b_p50[@]}") RES_base_p99=$(median "${b_p99[@]}")
}

if want help; then
  echo "== 1. wayfern.help throughput and p99, app vs frame-echo serving the same answer bytes"
  SOCK_KIND=help
  for conns in 1 16; do
    echo "   command: wayfern-load --socket SOCK --connections $conns --seconds $SECS --method wayfern.help"
    compare_socket "$conns" --method wayfern.help
    r=$RES_ratio_rps
    row "help rps, $conns conn (app / frame-echo)" "$RES_app_rps" "$RES_base_rps" "$r" "$(verdict "$r" 0.9 min)" ">= 0.9"
    r=$RES_ratio_p99
    row "help p99 us, $conns conn (app / frame-echo)" "$RES_app_p99" "$RES_base_p99" "$r" "$(verdict "$r" 1.2 max)" "<= 1.2"
    row "help p50 us, $conns conn (app / frame-echo)" "$RES_app_p50" "$RES_base_p50" "$RES_ratio_p50" "info" "-"
  done
fi

# Runs micro_bench's rows that match $1, REPS repetitions (at least 3: a
# median needs two), and keeps their aggregates for cpu_of. No row matching
# (simdjson's, when micro_bench was built without it) leaves none.
micro_figures() {
  local reps=$((REPS > 3 ? REPS : 3))
  echo "   command: micro_bench --benchmark_filter='$1' --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true --benchmark_format=csv"
  MICRO_CSV=$("$B/bench/micro_bench" --benchmark_filter="$1" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null) || MICRO_CSV=""
}
# The median CPU time of micro_bench row $1 in us, from the last
# micro_figures; empty if it did not run. cpu_time (column 4) in its unit
# (column 5): the benchmark thread's own time, which other load on the
# machine disturbs less than wall time.
cpu_of() {
  awk -F, -v name="\"$1_median\"" '$1 == name {
    printf "%.2f", $4 * (($5 == "ns") ? 0.001 : ($5 == "ms") ? 1000 : ($5 == "s") ? 1e6 : 1)
  }' <<<"$MICRO_CSV"
}

SIGN_US=""
declare -A SIGN_OF  # payload bytes -> the Signer's cpu us for that ask's body
sign_figures() {
  [ -n "$SIGN_US" ] && return 0
  local bytes
  micro_figures BM_Sign
  for bytes in "${ASK_SIZES[@]}"; do SIGN_OF[$bytes]=$(cpu_of "BM_SignRequest/$bytes"); done
  SIGN_US=${SIGN_OF[100]}
  BARE_US=$(cpu_of BM_SignBareEd25519)
  echo "   signature cpu us by payload bytes:$(for bytes in "${ASK_SIZES[@]}"; do printf ' %s: %s;' "$bytes" "${SIGN_OF[$bytes]}"; done)"
}

# The JSON anchor: simdjson's parse + minify of the same bytes, the least
# that checking and compacting a JSON text costs. Empty without simdjson.
declare -A JSON_OF  # payload bytes -> cpu us for that ask's payload
JSON_ANSWER_US=""   # the same for the large answer
# simdjson's parse + minify of document $1 (Ask/BYTES, Answer/BYTES), from
# the last micro_figures; empty if either is missing.
simdjson_us() {
  local parse minify
  parse=$(cpu_of "BM_SimdjsonParse/$1") minify=$(cpu_of "BM_SimdjsonMinify/$1")
  if [ -n "$parse" ] && [ -n "$minify" ]; then awk -v a="$parse" -v b="$minify" 'BEGIN {printf "%.2f", a + b}'; fi
}
json_figures() {
  local bytes
  micro_figures 'BM_Simdjson(Parse|Minify)/(Ask|Answer)/'
  for bytes in "${ASK_SIZES[@]}"; do JSON_OF[$bytes]=$(simdjson_us "Ask/$bytes"); done
  JSON_ANSWER_US=$(simdjson_us "Answer/$LARGE_ANSWER_BYTES")
  if [ -z "$JSON_ANSWER_US" ]; then
    echo "   JSON anchor: MISSING, micro_bench has no simdjson rows (bench/setup.sh installs libsimdjson-dev; rebuild);" \
      "the floors below leave it out"
  else
    echo "   simdjson parse + minify cpu us by payload bytes:$(for bytes in "${ASK_SIZES[@]}"; do printf ' %s: %s;' "$bytes" "${JSON_OF[$bytes]}"; done)" \
      "answer $LARGE_ANSWER_BYTES: $JSON_ANSWER_US"
  fi
}

if want forward; then
  echo "== 2. wayfern.ask p50 through the app vs floor = direct libcurl POST + frame-echo round trip + one signature + the JSON anchor"
  sign_figures
  json_figures
  start_nginx
  echo "   broker: $("$NGINX" -v 2>&1 | cut -d' ' -f3), one worker; $SMALL_URL answers {\"status\":\"ok\"}, $LARGE_URL $LARGE_ANSWER_BYTES bytes"

  # The cases are ASK_CASES (bench/lib.sh); a payload's signature is
  # BM_SignRequest/BYTES, its JSON anchor simdjson's parse + minify of the
  # payload, and of the answer too when it is the large one. With more than
  # one caller, the app's own CPU per call over its parts' (frame-echo +
  # curl-post + signature + JSON anchor) is shown, with no limit: the parts
  # leave out work the app must do (the peer target sets the app beside a
  # whole program that does it).
  for c in "${ASK_CASES[@]}"; do
    read -r name bytes answer conns limit <<<"$c"
    url=$(case_url "$answer")
    label="$name, $conns caller"
    [ "$conns" = 1 ] || label+=s
    payload=$WORK/ask-$bytes.json body=$WORK/ask-$bytes.body sign=${SIGN_OF[$bytes]} json=${JSON_OF[$bytes]}
    [ "$answer" = large ] && [ -n "$json" ] && json=$(awk -v a="$json" -v b="$JSON_ANSWER_US" 'BEGIN {printf "%.2f", a + b}')
    json_part="JSON anchor ${json:-MISSING} us"
    start_app "$WORK/case-app.sock" "$url"
    case_app=$LAST_PID
    out=$("$LOAD" --socket "$WORK/case-app.sock" --count 1 --method wayfern.ask --payload-file "$payload" \
      --save-answer "$WORK/case.answer")
    [ "$(field errors "$out")" = 0 ] || { echo "ask $name: $out" >&2; exit 1; }
    start_frame_echo "$WORK/case-base.sock" "$WORK/case.answer"
    case_base=$LAST_PID
    start_serial_floor "$WORK/case-serial.sock" "$WORK/case.answer" "$url/v1/ask" "$body"
    case_serial=$LAST_PID
    echo "-- ask $label: app answer $(wc -c <"$WORK/case.answer") bytes: $(head -c 60 "$WORK/case.answer")..."
    echo "   commands: wayfern-load --socket SOCK --connections $conns --seconds $SECS --method wayfern.ask --payload-file ask-$bytes.json"
    echo "             curl-post --url $url/v1/ask --body-file ask-$bytes.body --callers $conns --seconds $SECS"
    echo "             serial-floor SOCK case.answer $url/v1/ask ask-$bytes.body, under the same wayfern-load"
    a_p50=() b_p50=() c_p50=() s_p50=() floors=() ratios=() s_floors=() s_ratios=() cpu_a=() cpu_b=() cpu_c=() own_a=()
    own_parts=() own_ratios=() own_s_ratios=()
    for rep in $(seq "$REPS"); do
      # The runs of a rep are neighbours in time; who goes first rotates.
      case $((rep % 4)) in
        1) order="app base curl serial" ;;
        2) order="base curl serial app" ;;
        3) order="curl serial app base" ;;
        0) order="serial app base curl" ;;
      esac
      for who in $order; do
        broker0=$(cpu_us "$NGINX_WORKER") app0=$(cpu_us "$case_app") base0=$(cpu_us "$case_base")
        serial0=$(cpu_us "$case_serial")
        case $who in
          app) out=$(with_cpu "$LOAD" --socket "$WORK/case-app.sock" --connections "$conns" --seconds "$SECS" \
                 --method wayfern.ask --payload-file "$payload") ;;
          base) out=$(with_cpu "$LOAD" --socket "$WORK/case-base.sock" --connections "$conns" --seconds "$SECS" \
                  --method wayfern.ask --payload-file "$payload") ;;
          serial) out=$(with_cpu "$LOAD" --socket "$WORK/case-serial.sock" --connections "$conns" --seconds "$SECS" \
                    --method wayfern.ask --payload-file "$payload") ;;
          curl) out=$(with_cpu "$B/bench/curl-post" --url "$url/v1/ask" --body-file "$body" \
                  --callers "$conns" --seconds "$SECS") ;;
        esac
        broker1=$(cpu_us "$NGINX_WORKER") app1=$(cpu_us "$case_app") base1=$(cpu_us "$case_base")
        serial1=$(cpu_us "$case_serial")
        n=$(field requests "$(head -1 <<<"$out")")
        self=$(field cpu_us "$(tail -1 <<<"$out")")
        out=$(head -1 <<<"$out")
        [ "$(field errors "$out")" = 0 ] || echo "   ^ errors" >&2
        # CPU per call of every process on the path, in us.
        case $who in
          app) cpu=$(per_call $((self + app1 - app0 + broker1 - broker0)) "$n") own_app=$(per_call $((app1 - app0)) "$n")
               detail="load $(per_call "$self" "$n") + app $own_app + broker $(per_call $((broker1 - broker0)) "$n")"
               a_p50+=("$(field p50_us "$out")") cpu_a+=("$cpu") ;;
          base) cpu=$(per_call $((self + base1 - base0)) "$n") own_base=$(per_call $((base1 - base0)) "$n")
                detail="load $(per_call "$self" "$n") + frame-echo $own_base"
                b_p50+=("$(field p50_us "$out")") cpu_b+=("$cpu") ;;
          curl) cpu=$(per_call $((self + broker1 - broker0)) "$n") own_curl=$(per_call "$self" "$n")
                detail="curl-post $own_curl + broker $(per_call $((broker1 - broker0)) "$n")"
                c_p50+=("$(field p50_us "$out")") cpu_c+=("$cpu") ;;
          serial) cpu=$(per_call $((self + serial1 - serial0 + broker1 - broker0)) "$n")
                  own_serial=$(per_call $((serial1 - serial0)) "$n")
                  detail="load $(per_call "$self" "$n") + serial-floor $own_serial + broker $(per_call $((broker1 - broker0)) "$n")"
                  s_p50+=("$(field p50_us "$out")") ;;
        esac
        echo "   $who rep $rep: $out; cpu per call $cpu us = $detail"
      done
      f=$(awk -v a="${c_p50[-1]}" -v b="${b_p50[-1]}" -v c="$sign" -v j="${json:-0}" 'BEGIN {printf "%.1f", a + b + c + j}')
      floors+=("$f") ratios+=("$(ratio "${a_p50[-1]}" "$f")")
      parts=$(awk -v a="$own_base" -v b="$own_curl" -v c="$sign" -v j="${json:-0}" 'BEGIN {printf "%.1f", a + b + c + j}')
      own_a+=("$own_app") own_parts+=("$parts") own_ratios+=("$(ratio "$own_app" "$parts")")
      echo "   rep $rep: p50 app / floor ${a_p50[-1]} / $f = ${ratios[-1]}; app's own cpu / its parts $own_app / $parts = ${own_ratios[-1]}"
      # The same parts done in turn on one thread, plus the JSON anchor.
      sf=$(awk -v a="${s_p50[-1]}" -v j="${json:-0}" 'BEGIN {printf "%.1f", a + j}')
      sc=$(awk -v a="$own_serial" -v j="${json:-0}" 'BEGIN {printf "%.1f", a + j}')
      s_floors+=("$sf") s_ratios+=("$(ratio "${a_p50[-1]}" "$sf")") own_s_ratios+=("$(ratio "$own_app" "$sc")")
      echo "   rep $rep: p50 app / (serial-floor + JSON) ${a_p50[-1]} / $sf = ${s_ratios[-1]}; app's own cpu / serial-floor's + JSON $own_app / $sc = ${own_s_ratios[-1]}"
    done
    app_p50=$(median "${a_p50[@]}") floor=$(median "${floors[@]}") r=$(median "${ratios[@]}")
    floor_parts="$(median "${c_p50[@]}") + $(median "${b_p50[@]}") + $sign + ${json:-MISSING}"
    echo "   floor (medians): curl p50 $(median "${c_p50[@]}") us + frame-echo p50 $(median "${b_p50[@]}") us + signature $sign us + $json_part; per-rep floors: ${floors[*]}"
    if [ "$limit" = info ]; then
      row "ask p50 us, $label (app / floor)" "$app_p50" "$floor" "$r" "info" "-"
    else
      row "ask p50 us, $label (app / floor)" "$app_p50" "$floor" "$r" "$(verdict "$r" "$limit" max)" "<= $limit"
    fi
    row "  floor us = curl p50 + frame-echo p50 + sign + JSON" "" "" "" "" "$floor_parts"
    row "  the same parts in turn on one thread (serial-floor + JSON)" "" "$(median "${s_floors[@]}")" \
      "$(median "${s_ratios[@]}")" "info" "app cpu / its: $(median "${own_s_ratios[@]}")"
    # A closed loop of N callers that keeps every core busy cannot answer
    # faster than N x (CPU per call over all processes) / cores, whatever
    # the code: the floor's parts are measured one at a time, each with the
    # machine to itself, and count the signature once, where the app's path
    # runs all of them at once and signs N calls.
    ca=$(median "${cpu_a[@]}") cb=$(median "${cpu_b[@]}") cc=$(median "${cpu_c[@]}")
    echo "   cpu per call (medians): app path $ca us; floor paths: curl $cc us + frame-echo $cb us + signature $sign us + $json_part"
    if [ "$conns" -gt 1 ]; then
      bound=$(awk -v n="$conns" -v c="$ca" -v p="$(nproc)" 'BEGIN {printf "%.1f", n * c / p}')
      fbound=$(awk -v n="$conns" -v b="$cb" -v c="$cc" -v s="$sign" -v j="${json:-0}" -v p="$(nproc)" \
        'BEGIN {printf "%.1f", n * (b + c) / p + s + j}')
      echo "   at $conns callers on $(nproc) cores: the app path's CPU alone bounds its p50 at >= $bound us; the floor's parts at >= $fbound us"
      row "ask p50 us, $label (app / cpu bound)" "$app_p50" "$bound" "$(ratio "$app_p50" "$bound")" "info" "-"
      r=$(median "${own_ratios[@]}")
      row "app cpu us per ask, $label (app / parts)" "$(median "${own_a[@]}")" \
        "$(median "${own_parts[@]}")" "$r" "info" "-"
    fi
    stop "$case_app"
    stop "$case_base"
    stop "$case_serial"
  done
fi

if want sign; then
  echo "== 3. one request's signature (Signer) vs a bare Ed25519 signature of the same bytes"
  sign_figures
  r=$(ratio "$SIGN_US" "$BARE_US")
  row "signature us, cpu (Signer / bare)" "$SIGN_US" "$BARE_US" "$r" "$(verdict "$r" 1.2 max)" "<= 1.2"
fi

if want h2; then
  echo "== 4. 256 concurrent asks through a TLS + HTTP/2 front (nghttpx)"
  ASK_PAYLOAD=$(cat "$WORK/ask-100.json")  # the small ask
  make_cert "$WORK/front.crt" "$WORK/front.key"
  FRONT_PORT=$(( (BROKER_PORT % 20000) + 30000 ))
  # shellcheck disable=SC2016  # nghttpx's own variables in its log format
  nghttpx --conf=/dev/null --frontend="127.0.0.1,$FRONT_PORT" --backend="127.0.0.1,$BROKER_PORT" --workers=1 \
    --no-ocsp --frontend-http2-max-concurrent-streams="${H2_STREAMS:-256}" \
    --accesslog-file="$WORK/front.log" --accesslog-format='$remote_port $status $alpn $request_time' \
    --errorlog-file="$WORK/front.err" "$WORK/front.key" "$WORK/front.crt" &
  PIDS+=($!)
  FRONT_PID=$!
  for _ in $(seq 500); do
    curl -s -o /dev/null --cacert "$WORK/front.crt" "https://127.0.0.1:$FRONT_PORT/" && break
    sleep 0.02
  done
  start_app "$WORK/app-h2.sock" "https://127.0.0.1:$FRONT_PORT/io.orvel.wayfern" SSL_CERT_FILE="$WORK/front.crt"
  H2_PID=$LAST_PID
  # How many connections 256 concurrent calls open depends on when they
  # arrive relative to the first handshake, so the trial is repeated on a
  # fresh app each time and the most connections any trial used counts.
  echo "   command: wayfern-load --socket SOCK --connections 256 --count 1 --seconds 30 --method wayfern.ask --payload '$ASK_PAYLOAD'"
  answered_all=0 most=0 ok_all=0
  for trial in $(seq "$REPS"); do
    if [ "$trial" -gt 1 ]; then
      stop "$H2_PID"
      start_app "$WORK/app-h2.sock" "https://127.0.0.1:$FRONT_PORT/io.orvel.wayfern" SSL_CERT_FILE="$WORK/front.crt"
      H2_PID=$LAST_PID
    fi
    : >"$WORK/front.log"
    out=$("$LOAD" --socket "$WORK/app-h2.sock" --connections 256 --count 1 --seconds 30 --method wayfern.ask \
      --payload "$ASK_PAYLOAD")
    sleep 0.5  # the front writes its access log after each stream ends
    # The front's own time per stream, from its request to its answer: a
    # stall there lies between the front and the broker, not in the app.
    front_times=$(awk '{print $4}' "$WORK/front.log" | sort -n |
      awk '{a[NR] = $1} END {printf "p50 %s s, p99 %s s, max %s s", a[int((NR + 1) / 2)], a[int(NR * 0.99)], a[NR]}')
    oks=$(awk '$2 == 200' "$WORK/front.log" | wc -l)
    conns_used=$(awk '{print $1}' "$WORK/front.log" | sort -u | wc -l)
    echo "   trial $trial: $out; front: $oks answers of 200 over $conns_used connection(s), $(awk '{print $3}' "$WORK/front.log" | sort | uniq -c | tr -s ' \n' ' ')"
    echo "   trial $trial: the front's own time per stream: $front_times"
    [ $(( $(field requests "$out") - $(field errors "$out") )) = 256 ] && answered_all=$((answered_all + 1))
    [ "$oks" = 256 ] && ok_all=$((ok_all + 1))
    [ "$conns_used" -gt "$most" ] && most=$conns_used
  done
  ok=MISSED
  # The client runs a transfer loop per processor, at most 8, each with at
  # most one HTTP/2 connection while its streams suffice; one more where two
  # calls of a loop race for its first.
  loops=$(($(nproc) < 8 ? $(nproc) : 8))
  [ "$answered_all" = "$REPS" ] && [ "$ok_all" = "$REPS" ] && [ "$most" -le $((loops + 1)) ] && ok=met
  row "h2: trials all ok / most broker conns" "$answered_all/$REPS" "$most" "" "$ok" "256 ok, <= $((loops + 1)) conns"
  # The same 256 concurrent POSTs from the curl program (libcurl's own
  # parallel mode, which waits for multiplexing) to the same front.
  : >"$WORK/front.log"
  urls=()
  for _ in $(seq 256); do urls+=(-o /dev/null -d "$ASK_PAYLOAD" "https://127.0.0.1:$FRONT_PORT/io.orvel.wayfern/v1/ask"); done
  curl -s --cacert "$WORK/front.crt" -H "Content-Type: application/json" -Z --parallel-max 256 "${urls[@]}" || true
  sleep 0.5
  echo "   curl -Z --parallel-max 256 (libcurl $(curl --version | head -1 | cut -d' ' -f2)): statuses $(awk '{print $2}' "$WORK/front.log" | sort | uniq -c | tr -s ' \n' ' ')over $(awk '{print $1}' "$WORK/front.log" | sort -u | wc -l) connection(s)"
  stop "$H2_PID"
  stop "$FRONT_PID"
fi

if want startup; then
  echo "== 5. start-up, exec to accepting socket, existing identity"
  echo "   command: startup-time --socket SOCK --runs 20 -- PROGRAM ARGS"
  out_app=$(env WAYFERN_BACKEND_URL="$BROKER_URL" "$B/bench/startup-time" --socket "$WORK/start-app.sock" --runs 20 -- \
    "$APP" --socket "$WORK/start-app.sock" --manifest "$WORK/manifest.json" --identity "$WORK/identity.json" 2>>"$WORK/app.log")
  out_base=$("$B/bench/startup-time" --socket "$WORK/start-base.sock" --runs 20 -- \
    "$FRAME_ECHO" "$WORK/start-base.sock" "$WORK/help.answer")
  echo "   app:      $out_app"
  echo "   frame-echo: $out_base"
  a=$(field median_ms "$out_app")
  b=$(field median_ms "$out_base")
  row "start-up ms, median of 20 (app / frame-echo)" "$a" "$b" "$(ratio "$a" "$b")" "report" "no limit"
fi

if want memory; then
  echo "== 6. resident memory per idle connection, $IDLE_CONNS connections"
  echo "   command: wayfern-load --socket SOCK --connections $IDLE_CONNS --idle --seconds 120"
  # Fresh servers, so that the other targets' connections leave nothing behind.
  stop "$APP_PID"
  measure_idle() {  # pid socket -> KiB per connection
    local pid=$1 sock=$2
    "$LOAD" --socket "$sock" --count 1 --method wayfern.help >/dev/null  # the first call's one-time costs
    sleep 0.2
    local threads0 fds0 rss0 rss1
    threads0=$(status_of "$pid" Threads)
    fds0=$(descriptors_of "$pid")
    rss0=$(status_of "$pid" VmRSS)
    "$LOAD" --socket "$sock" --connections "$IDLE_CONNS" --idle --seconds 120 >"$WORK/idle.out" &
    local holder=$!
    # Every connection accepted: a descriptor each (frame-echo also starts a
    # thread for each, the app parks them).
    for _ in $(seq 6000); do
      [ "$(descriptors_of "$pid")" -ge $((fds0 + IDLE_CONNS)) ] && break
      sleep 0.01
    done
    sleep 0.5
    rss1=$(status_of "$pid" VmRSS)
    echo "   pid $pid: descriptors $fds0 -> $(descriptors_of "$pid"), threads $threads0 -> $(status_of "$pid" Threads), VmRSS $rss0 -> $rss1 KiB" >&2
    kill "$holder"
    wait "$holder" 2>/dev/null || true
    awk -v a="$rss0" -v b="$rss1" -v n="$IDLE_CONNS" 'BEGIN {printf "%.2f", (b - a) / n}'
  }
  m_app=() m_base=()
  for rep in $(seq 3); do
    start_app "$WORK/mem-app.sock" "$BROKER_URL"
    p=$LAST_PID
    m_app+=("$(measure_idle "$p" "$WORK/mem-app.sock")")
    stop "$p"
    start_frame_echo "$WORK/mem-base.sock" "$WORK/help.answer"
    p=$LAST_PID
    m_base+=("$(measure_idle "$p" "$WORK/mem-base.sock")")
    stop "$p"
  done
  a=$(median "${m_app[@]}")
  b=$(median "${m_base[@]}")
  r=$(ratio "$a" "$b")
  row "RSS KiB per idle conn (app / frame-echo)" "$a" "$b" "$r" "$(verdict "$r" 1.25 max)" "<= 1.25"

  # A burst of large asks, then quiet: the memory it took should go back once
  # the last call ends, and the app should then sleep without a single wake-up.
  echo "== 6b. memory after a burst of $BURST_CONNS concurrent asks of $BURST_BYTES bytes, each answered with as many"
  echo "   command: wayfern-load --socket SOCK --connections $BURST_CONNS --count 1 --seconds 60 --method wayfern.ask --payload-file ask-$BURST_BYTES.json"
  [ -n "${NGINX_PID:-}" ] || start_nginx
  "$B/bench/make-json" ask "$BURST_BYTES" >"$WORK/ask-$BURST_BYTES.json"
  # Context switches of every thread of process $1, as "tid count" lines.
  switches_of() {
    local f
    for f in /proc/"$1"/task/*/status; do
      awk -v tid="$(basename "$(dirname "$f")")" '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print tid, n}' "$f"
    done
  }
  # The switches between two switches_of lists, threads that came or went counted whole.
  switches_between() {
    awk 'NR == FNR {before[$1] = $2; next} {n += $2 - before[$1]; delete before[$1]} END {for (t in before) n += before[t]; print n}' "$1" "$2"
  }
  b_before=() b_peak=() b_idle=() b_ratio=() b_switches=()
  for rep in $(seq 3); do
    start_app "$WORK/burst-app.sock" "$BURST_URL"
    p=$LAST_PID
    "$LOAD" --socket "$WORK/burst-app.sock" --count 1 --method wayfern.help >/dev/null  # the first call's one-time costs
    sleep 0.2
    threads0=$(status_of "$p" Threads) rss0=$(status_of "$p" VmRSS)
    out=$("$LOAD" --socket "$WORK/burst-app.sock" --connections "$BURST_CONNS" --count 1 --seconds 60 \
      --method wayfern.ask --payload-file "$WORK/ask-$BURST_BYTES.json")
    [ "$(field errors "$out")" = 0 ] || echo "   ^ errors: $out" >&2
    # Idle from here: the answers are in and the connections closed.
    sleep 5
    rss1=$(status_of "$p" VmRSS) peak=$(status_of "$p" VmHWM)
    switches_of "$p" >"$WORK/switches.0"
    sleep 10
    switches_of "$p" >"$WORK/switches.1"
    n=$(switches_between "$WORK/switches.0" "$WORK/switches.1")
    echo "   rep $rep: $out"
    echo "   rep $rep: VmRSS $rss0 KiB before, $peak at the peak, $rss1 5 s after the last answer; threads $threads0 -> $(status_of "$p" Threads); context switches in the next 10 s: $n"
    b_before+=("$rss0") b_peak+=("$peak") b_idle+=("$rss1") b_ratio+=("$(ratio "$rss1" "$rss0")") b_switches+=("$n")
    stop "$p"
  done
  r=$(median "${b_ratio[@]}")
  row "RSS KiB 5 s after a burst (idle / before)" "$(median "${b_idle[@]}")" "$(median "${b_before[@]}")" "$r" \
    "$(verdict "$r" 2 max)" "<= 2"
  row "RSS KiB at a burst's peak (peak / before)" "$(median "${b_peak[@]}")" "$(median "${b_before[@]}")" \
    "$(ratio "$(median "${b_peak[@]}")" "$(median "${b_before[@]}")")" "info" "-"
  most=$(printf '%s\n' "${b_switches[@]}" | sort -n | tail -1)
  row "context switches in 10 s idle after a burst, most of 3" "$most" "0" "" "$(verdict "$most" 0 max)" "0"

  # The same large asks from one caller, one after another: each call finds
  # the buffers the one before it left, so none pays a page fault for them.
  echo "== 6c. page faults per ask of one caller, asks of $BURST_BYTES bytes each answered with as many"
  echo "   command: wayfern-load --socket SOCK --count 200 --method wayfern.ask --payload-file ask-$BURST_BYTES.json"
  f_asks=()
  for rep in $(seq 3); do
    start_app "$WORK/burst-app.sock" "$BURST_URL"
    p=$LAST_PID
    "$LOAD" --socket "$WORK/burst-app.sock" --count 20 --method wayfern.ask --payload-file "$WORK/ask-$BURST_BYTES.json" >/dev/null
    f0=$(awk '{print $10}' "/proc/$p/stat")  # minor faults so far
    out=$("$LOAD" --socket "$WORK/burst-app.sock" --count 200 --method wayfern.ask --payload-file "$WORK/ask-$BURST_BYTES.json")
    f1=$(awk '{print $10}' "/proc/$p/stat")
    [ "$(field errors "$out")" = 0 ] || echo "   ^ errors: $out" >&2
    f_asks+=("$(per_call $((f1 - f0)) "$(field requests "$out")")")
    echo "   rep $rep: $out; minor page faults per ask ${f_asks[-1]}"
    stop "$p"
  done
  # A 900 KiB buffer faulted in anew is 225 faults: at most 10 per ask means
  # that no large buffer is.
  f=$(median "${f_asks[@]}")
  row "page faults per ask, one caller, large ask and answer" "$f" "" "" "$(verdict "$f" 10 max)" "<= 10"
fi

# The peer and scaling targets run pinned: this shell, and so every process it
# starts from here on, is bound to CPUS, and nginx is started anew with
# PEER_NGINX_WORKERS workers. They come last, so that nothing else runs pinned.
pin_to_cpus() {
  [ -n "${PINNED:-}" ] && return 0
  taskset -pc "$CPUS" $$ >/dev/null || { echo "CPUS=$CPUS is not a CPU list of this machine" >&2; exit 2; }
  PINNED=1
  [ -n "${NGINX_PID:-}" ] && stop "$NGINX_PID"
  NGINX_WORKERS=$PEER_NGINX_WORKERS start_nginx
  echo "== pinned to CPUS=$CPUS ($(nproc) of $(nproc --all) cores): nginx with $PEER_NGINX_WORKERS workers, the programs measured and the load"
  echo "   broker: nginx $("$NGINX" -v 2>&1 | cut -d' ' -f3); http: $SMALL_URL (HTTP/1.1), h2: $SMALL_TLS_URL (TLS, HTTP/2), both answer {\"status\":\"ok\"}"
}
# The broker URL of scheme $1 (http or h2), and in TLS_ENV the environment
# that makes a program trust its certificate.
scheme_url() {
  if [ "$1" = h2 ]; then
    SCHEME_URL=$SMALL_TLS_URL TLS_ENV=(SSL_CERT_FILE="$NGINX_CERT")
  else
    SCHEME_URL=$SMALL_URL TLS_ENV=()
  fi
}
# Runs a load command ("$@") against process $1 and sets M_out, M_rps, M_p50,
# M_p99, M_errors and M_cpu: that process's CPU (utime + stime) over the run,
# in us per call (the run's and the late ones the load tool waits for).
measure() {
  local pid=$1 c0 c1
  shift
  c0=$(cpu_us "$pid")
  M_out=$("$@")
  c1=$(cpu_us "$pid")
  M_rps=$(field rps "$M_out") M_p50=$(field p50_us "$M_out") M_p99=$(field p99_us "$M_out")
  M_errors=$(field errors "$M_out")
  M_cpu=$(per_call $((c1 - c0)) $(($(field requests "$M_out") + $(field late "$M_out"))))
}
# Builds the Go program in PEER_DIR into $WORK (PEER_DIR itself is only
# read), offline; says why and fails when it cannot.
build_peer() {
  if [ -z "${PEER_DIR:-}" ]; then
    echo "   skipped: PEER_DIR (the folder of the Go program to set beside the app) is not set"
    return 1
  fi
  if [ ! -f "$PEER_DIR/go.mod" ]; then
    echo "   skipped: PEER_DIR=$PEER_DIR holds no go.mod"
    return 1
  fi
  if ! command -v go >/dev/null; then
    echo "   skipped: no go command (bench/setup.sh installs Debian's golang-go)"
    return 1
  fi
  PEER=$WORK/go-peer
  if ! (cd "$PEER_DIR" && GOPROXY=off GOFLAGS=-mod=readonly go build -trimpath -o "$PEER" .) >"$WORK/go-build.log" 2>&1; then
    echo "   skipped: go build in PEER_DIR failed:"
    sed 's/^/     /' "$WORK/go-build.log" | head -20
    return 1
  fi
  echo "   peer: $(go version | cut -d' ' -f3) build of $PEER_DIR"
}

# The median of the numbers in the word list $1.
median_of() {
  local -a a
  read -ra a <<<"$1"
  median "${a[@]}"
}
m() { median_of "${v[$1]}"; }  # the median of one side's runs, in the peer target

PEER_ROWS=()
PEER_CALLERS=(1 8 32 128)
PEER_SIZES=(1024 524288)
if want peer; then
  echo "== 7. wayfern.ask through the app and through the Go program in PEER_DIR, on the same broker"
  if build_peer; then
    pin_to_cpus
    echo "   command: wayfern-load --socket SOCK --connections N --seconds $SECS --method wayfern.ask --payload-file ask-BYTES.json"
    echo "   cpu per ask: the process's utime + stime (/proc/PID/stat) over the run / its requests, those answered after the time was up included"
    for scheme in http h2; do
      scheme_url "$scheme"
      start_app "$WORK/peer-app.sock" "$SCHEME_URL" "${TLS_ENV[@]}"
      p_app=$LAST_PID
      start_peer "$WORK/peer-go.sock" "$SCHEME_URL" "${TLS_ENV[@]}"
      p_go=$LAST_PID
      for bytes in "${PEER_SIZES[@]}"; do
        for conns in "${PEER_CALLERS[@]}"; do
          label="$scheme $conns x $((bytes / 1024)) KiB"
          echo "-- $label"
          run_load=("$LOAD" --connections "$conns" --method wayfern.ask --payload-file "$WORK/ask-$bytes.json")
          declare -A errs=([app]=0 [go]=0)
          # Connections to the broker and threads, before anything counts; an
          # error here counts all the same.
          for who in app go; do
            out=$("${run_load[@]}" --socket "$WORK/peer-$who.sock" --seconds 0.3)
            errs[$who]=$((errs[$who] + $(field errors "$out")))
          done
          declare -A v=() last=()  # v: each side's figures of every rep; last: of this rep
          r_p50=() r_rps=() r_cpu=()
          for rep in $(seq "$REPS"); do
            order="app go"
            [ $((rep % 2)) = 0 ] && order="go app"
            for who in $order; do
              pid=$p_app
              [ "$who" = go ] && pid=$p_go
              sock=$WORK/peer-$who.sock
              measure "$pid" "${run_load[@]}" --socket "$sock" --seconds "$SECS"
              echo "   $who rep $rep: $M_out; cpu per ask $M_cpu us"
              [ "$M_errors" = 0 ] || echo "   ^ ERRORS" >&2
              errs[$who]=$((errs[$who] + M_errors))
              v[$who-p50]+=" $M_p50" v[$who-p99]+=" $M_p99" v[$who-rps]+=" $M_rps" v[$who-cpu]+=" $M_cpu"
              last[$who-p50]=$M_p50 last[$who-rps]=$M_rps last[$who-cpu]=$M_cpu
            done
            r_p50+=("$(ratio "${last[app-p50]}" "${last[go-p50]}")") r_rps+=("$(ratio "${last[app-rps]}" "${last[go-rps]}")")
            r_cpu+=("$(ratio "${last[app-cpu]}" "${last[go-cpu]}")")
            echo "   rep $rep: app / go p50 ${r_p50[-1]}, rps ${r_rps[-1]}, cpu per ask ${r_cpu[-1]}"
          done
          rp=$(median "${r_p50[@]}") rr=$(median "${r_rps[@]}") rc=$(median "${r_cpu[@]}")
          missed=""
          [ "$(verdict "$rp" 0.8 max)" = met ] || missed+=" p50"
          [ "$(verdict "$rr" 1.25 min)" = met ] || missed+=" rps"
          [ "$(verdict "$rc" 0.8 max)" = met ] || missed+=" cpu"
          [ "${errs[app]}${errs[go]}" = 00 ] || missed+=" ERRORS app ${errs[app]}, go ${errs[go]}"
          ok=met
          [ -z "$missed" ] || ok="MISSED:${missed}"
          PEER_ROWS+=("$(printf '%-20s %9s %9s %9s %7s | %9s %9s %9s %7s | %6s %6s %6s | %s' "$label" \
            "$(m app-p50)" "$(m app-p99)" "$(m app-rps)" "$(m app-cpu)" \
            "$(m go-p50)" "$(m go-p99)" "$(m go-rps)" "$(m go-cpu)" "$rp" "$rr" "$rc" "$ok")")
          echo "   ${PEER_ROWS[-1]}"
        done
      done
      stop "$p_app"
      stop "$p_go"
    done
  fi
fi

SCALE_ROWS=()
SCALE_CALLERS=(1 4 8 16 32 64)
if want scaling; then
  echo "== 8. wayfern.ask through the app against a direct libcurl POST of its body (curl-post: a thread and an easy handle per caller, no signature, no frames), 1 KiB asks, same broker"
  pin_to_cpus
  echo "   commands: wayfern-load --socket SOCK --connections N --seconds $SECS --method wayfern.ask --payload-file ask-1024.json"
  echo "             curl-post --url URL/v1/ask --body-file ask-1024.body --callers N --seconds $SECS"
  for scheme in http h2; do
    scheme_url "$scheme"
    start_app "$WORK/scale-app.sock" "$SCHEME_URL" "${TLS_ENV[@]}"
    p_app=$LAST_PID
    declare -A app_rps_at=()
    for conns in "${SCALE_CALLERS[@]}"; do
      echo "-- $scheme, $conns caller(s)"
      run_load=("$LOAD" --socket "$WORK/scale-app.sock" --connections "$conns" --method wayfern.ask --payload-file "$WORK/ask-1024.json")
      post=(env "${TLS_ENV[@]}" "$B/bench/curl-post" --url "$SCHEME_URL/v1/ask" --body-file "$WORK/ask-1024.body" --callers "$conns")
      out=$("${run_load[@]}" --seconds 0.3)
      declare -A errs=([app]=$(field errors "$out") [curl]=0)
      a_rps=() c_rps=() a_p50=() c_p50=() r_rps=()
      for rep in $(seq "$REPS"); do
        order="app curl"
        [ $((rep % 2)) = 0 ] && order="curl app"
        for who in $order; do
          if [ "$who" = app ]; then
            measure "$p_app" "${run_load[@]}" --seconds "$SECS"
            echo "   app rep $rep: $M_out; cpu per ask $M_cpu us"
            a_rps+=("$M_rps") a_p50+=("$M_p50")
          else
            M_out=$("${post[@]}" --seconds "$SECS") M_errors=$(field errors "$M_out")
            echo "   curl-post rep $rep: $M_out"
            c_rps+=("$(field rps "$M_out")") c_p50+=("$(field p50_us "$M_out")")
          fi
          [ "$M_errors" = 0 ] || echo "   ^ ERRORS" >&2
          errs[$who]=$((errs[$who] + M_errors))
        done
        r_rps+=("$(ratio "${a_rps[-1]}" "${c_rps[-1]}")")
      done
      r=$(median "${r_rps[@]}")
      app_rps_at[$conns]=$(median "${a_rps[@]}")
      ok=info limit=-
      if [ "$scheme" = http ] && [ "$conns" -ge 16 ]; then ok=$(verdict "$r" 0.4 min) limit=">= 0.4"; fi
      [ "${errs[app]}${errs[curl]}" = 00 ] || ok="$ok ERRORS app ${errs[app]}, curl-post ${errs[curl]}"
      SCALE_ROWS+=("$(printf '%-24s %10s %10s %7s %10s %10s   %-7s %s' "$scheme, $conns caller(s)" "${app_rps_at[$conns]}" \
        "$(median "${c_rps[@]}")" "$r" "$(median "${a_p50[@]}")" "$(median "${c_p50[@]}")" "$limit" "$ok")")
      echo "   ${SCALE_ROWS[-1]}"
    done
    r=$(ratio "${app_rps_at[32]}" "${app_rps_at[8]}")
    ok=info limit=-
    [ "$scheme" = http ] && ok=$(verdict "$r" 1.0001 min) limit="> 1"
    SCALE_ROWS+=("$(printf '%-24s %10s %10s %7s %10s %10s   %-7s %s' "$scheme, app 32 / 8 callers" "${app_rps_at[32]}" \
      "${app_rps_at[8]}" "$r" "" "" "$limit" "$ok")")
    stop "$p_app"
  done
fi

if [ ${#ROWS[@]} -gt 0 ]; then
  echo
  printf '%-56s %14s %14s %8s %10s  %s\n' "target" "app" "floor" "ratio" "verdict" "limit"
  for r in "${ROWS[@]}"; do echo "$r"; done
fi
if [ ${#PEER_ROWS[@]} -gt 0 ]; then
  echo
  echo "peer: medians of $REPS reps; the ratios are app / go within each rep, their medians; CPUS=$CPUS"
  printf '%-20s %9s %9s %9s %7s | %9s %9s %9s %7s | %6s %6s %6s | %s\n' "scheme callers x size" "app p50" "p99 us" "rps" \
    "cpu us" "go p50" "p99 us" "rps" "cpu us" "p50" "rps" "cpu" "verdict (p50 <= 0.8, rps >= 1.25, cpu <= 0.8, no error)"
  for r in "${PEER_ROWS[@]}"; do echo "$r"; done
fi
if [ ${#SCALE_ROWS[@]} -gt 0 ]; then
  echo
  echo "scaling: medians of $REPS reps; the ratio is app / curl-post within each rep, its median; CPUS=$CPUS"
  printf '%-24s %10s %10s %7s %10s %10s   %-7s %s\n' "scheme, callers" "app rps" "curl rps" "ratio" "app p50" "curl p50" "limit" "verdict"
  for r in "${SCALE_ROWS[@]}"; do echo "$r"; done
fi
