# shellcheck shell=bash disable=SC2034  # the variables set here are for the scripts that source it
# Functions for run.sh, ab.sh and profile.sh, which source this file from the
# repository root. Sourcing it only defines them: bench_start builds the
# release preset and makes the run's temporary folder, and every server
# started through these functions is stopped when the script exits.

# The ask cases of the forward target, for run.sh, ab.sh and profile.sh:
# name, payload bytes (ask-BYTES.json, made by make-json; 100 gives the
# 113-byte ask), the broker's answer (small: {"status":"ok"}; large: the
# 800,000-byte document), callers, and the most that the app's p50 over its
# floor may be in run.sh ("info": no limit).
ASK_CASES=(
  "100b        100     small  1   info"
  "1k          1024    small  1   info"
  "64k         65536   small  1   1.3"
  "512k        524288  small  1   1.3"
  "answer800k  1024    large  1   1.3"
  "32callers   100     small  32  1.6"
)
ASK_SIZES=(100 1024 65536 524288)
LARGE_ANSWER_BYTES=800000
# The memory target's burst: this many concurrent asks of BURST_BYTES bytes,
# each answered with a document of as many bytes.
BURST_CONNS=64
BURST_BYTES=921600
ASK_PATH=/io.orvel.wayfern/v1/ask

# Sets CASE_BYTES, CASE_ANSWER, CASE_CALLERS and CASE_LIMIT for the case
# named $1; fails for a name not in ASK_CASES.
ask_case() {
  local c name
  for c in "${ASK_CASES[@]}"; do
    read -r name CASE_BYTES CASE_ANSWER CASE_CALLERS CASE_LIMIT <<<"$c"
    [ "$name" = "$1" ] && return 0
  done
  return 1
}
# The case names, "1k | 64k | ...", for a usage line.
ask_case_names() { printf '%s\n' "${ASK_CASES[@]}" | awk '{print $1}' | paste -sd'|' | sed 's/|/ | /g'; }

# Builds what the benchmarks run in the release preset and makes the run's
# folder, WORK, removed on exit with every server in PIDS stopped. Sets B (the
# build), APP, LOAD, and the ask payloads $WORK/ask-BYTES.json.
bench_start() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target wayfern-app micro_bench wayfern-load startup-time curl-post \
    serial-floor bench-broker make-json frame-echo loop-floor >/dev/null
  B=$ROOT/build/release
  APP=$B/wayfern-app
  LOAD=$B/bench/wayfern-load
  FRAME_ECHO=$B/bench/frame-echo
  SERIAL_FLOOR=$B/bench/serial-floor
  WORK=$(mktemp -d /tmp/wayfern-bench.XXXXXX)
  PIDS=()
  trap bench_cleanup EXIT
  echo '{"app_version":"0.0.0-bench"}' >"$WORK/manifest.json"
  local bytes
  for bytes in "${ASK_SIZES[@]}"; do "$B/bench/make-json" ask "$bytes" >"$WORK/ask-$bytes.json"; done
}
bench_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# The value of key $1 in a line of key=value words ($2).
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# $1 / $2 to three places, 0 when $2 is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0) ? a / b : 0}'; }
# CPU time, in microseconds, that process $1 has used so far (user + system).
cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{printf "%d", ($14 + $15) * 1000000 / hz}' "/proc/$1/stat"; }
# $1 microseconds over $2 calls, to one place.
per_call() { awk -v c="$1" -v n="$2" 'BEGIN {printf "%.1f", (n > 0) ? c / n : 0}'; }
# Runs a command and prints its output, then "cpu_us=N": the CPU time it used.
with_cpu() {
  {
    "$@"
    times  # its last line: the user and system time of the command just run
  } | awk '{line[NR] = $0} END {
    for (i = 1; i < NR - 1; i++) print line[i]
    split(line[NR], f, " "); split(f[1], u, /[ms]/); split(f[2], s, /[ms]/)
    printf "cpu_us=%d\n", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1e6
  }'
}

# Waits until a Unix socket accepts a connection (at most 10 s).
wait_socket() {
  for _ in $(seq 1000); do
    if [ -S "$1" ] && "$LOAD" --socket "$1" --count 1 --seconds 1 --method none >/dev/null 2>&1; then return 0; fi
    sleep 0.01
  done
  echo "no server on $1" >&2
  return 1
}
# Waits until a file is non-empty (at most 10 s).
wait_file() {
  for _ in $(seq 1000); do
    [ -s "$1" ] && return 0
    sleep 0.01
  done
  echo "nothing in $1" >&2
  return 1
}

# Starts program $1 as the daemon starts the app, with identity $2, its log
# $3, on socket $4 with broker URL $5 (extra environment after it); LAST_PID
# is its.
start_forwarder() {
  local prog=$1 identity=$2 log=$3 sock=$4 url=$5
  shift 5
  env NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}" WAYFERN_BACKEND_URL="$url" "$@" "$prog" --socket "$sock" \
    --manifest "$WORK/manifest.json" --identity "$identity" 2>>"$log" &
  PIDS+=($!)
  LAST_PID=$!
  wait_socket "$sock"
}

# Starts the app on socket $1 with broker URL $2 (extra environment after
# it); LAST_PID is the app's.
start_app() { start_forwarder "$APP" "$WORK/identity.json" "$WORK/app.log" "$@"; }
# Starts the frame-echo floor on socket $1, answering every frame with the
# body in file $2; LAST_PID is its.
start_frame_echo() {
  "$FRAME_ECHO" "$1" "$2" &
  PIDS+=($!)
  LAST_PID=$!
  wait_socket "$1"
}
# Starts bench-broker, which answers every POST with {"status":"ok"} and
# keeps the body of the last one in $WORK/broker.body; sets BROKER_PORT and
# BROKER_URL.
start_bench_broker() {
  "$B/bench/bench-broker" --port-file "$WORK/broker.port" --save-body "$WORK/broker.body" &
  PIDS+=($!)
  wait_file "$WORK/broker.port"
  BROKER_PORT=$(cat "$WORK/broker.port")
  BROKER_URL=http://127.0.0.1:$BROKER_PORT/io.orvel.wayfern
}
# Starts serial-floor on socket $1, answering with the body in file $2 after
# posting file $4 to URL $3; LAST_PID is its.
start_serial_floor() {
  "$SERIAL_FLOOR" "$1" "$2" "$3" "$4" &
  PIDS+=($!)
  LAST_PID=$!
  wait_socket "$1"
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A TCP port on the loopback address that nothing listens on, below the
# range the kernel hands out to outgoing connections.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# A self-signed certificate for 127.0.0.1 in file $1, its key in $2.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$2" -out "$1" 2>/dev/null
}

# One nginx server on port $1 (plain HTTP/1.1), and on $3 (TLS with HTTP/2)
# when given, that answers POST $ASK_PATH with the file $2.
# nginx serves no file to a POST (405); error_page turns that into the file
# itself, with status 200. mirror_request_body makes nginx read the whole
# request body before it answers, as a broker that checks a body must (it
# would otherwise answer as soon as the headers are in and discard the rest
# as it comes); the mirror request itself goes to a location that does
# nothing.
nginx_server() {
  cat <<EOF
  server {
    listen 127.0.0.1:$1;
${3:+    listen 127.0.0.1:$3 ssl http2;}
    location = $ASK_PATH {
      mirror /read-body;
      mirror_request_body on;
      alias $2;
      error_page 405 =200 /answer;
    }
    location = /answer { internal; alias $2; }
    location = /read-body { internal; return 204; }
  }
EOF
}

# nginx as the broker of the ask cases: one master and NGINX_WORKERS workers
# (1 by default) in the foreground, from a config in $WORK/nginx, with three
# servers: SMALL_URL answers {"status":"ok"}, LARGE_URL the large answer,
# BURST_URL the memory target's burst answer, and SMALL_TLS_URL the small one
# over TLS and HTTP/2, with a certificate for 127.0.0.1 made here (NGINX_CERT,
# for SSL_CERT_FILE). Sets NGINX_PID and
# NGINX_WORKER, the (first) process that serves.
start_nginx() {
  NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
  local dir=$WORK/nginx user="" name port tls_port servers="" ports=" " status url
  local -A url_of
  mkdir -p "$dir"
  NGINX_CERT=$dir/tls.crt
  make_cert "$NGINX_CERT" "$dir/tls.key"
  printf '{"status":"ok"}' >"$dir/small.json"
  "$B/bench/make-json" answer "$LARGE_ANSWER_BYTES" >"$dir/large.json"
  "$B/bench/make-json" answer "$BURST_BYTES" >"$dir/burst.json"
  for name in small large burst; do
    port=$(free_port)
    while [[ "$ports" == *" $port "* ]]; do port=$((port + 1)); done
    ports+="$port "
    tls_port=""
    if [ "$name" = small ]; then
      tls_port=$(free_port)
      while [[ "$ports" == *" $tls_port "* ]]; do tls_port=$((tls_port + 1)); done
      ports+="$tls_port "
      url_of[$name-tls]=https://127.0.0.1:$tls_port/io.orvel.wayfern
    fi
    servers+=$(nginx_server "$port" "$dir/$name.json" "$tls_port")$'\n'
    url_of[$name]=http://127.0.0.1:$port/io.orvel.wayfern
  done
  # A master started by root hands the work to a worker running as the user
  # named here (nobody by default), which could not read $WORK.
  [ "$(id -u)" = 0 ] && user="user $(id -un) $(id -gn);"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
$user
worker_processes ${NGINX_WORKERS:-1};
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  # One client connection serves a whole run, and a body up to 1 MiB (the
  # most a frame carries) stays in memory in one buffer.
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_buffer_size 1m;
  client_max_body_size 1m;
  tcp_nodelay on;
  sendfile on;
  open_file_cache max=16;
  etag off;
  types {}
  default_type application/json;
  ssl_certificate $NGINX_CERT;
  ssl_certificate_key $dir/tls.key;
$servers}
EOF
  "$NGINX" -c "$dir/nginx.conf" -e "$dir/error.log" &
  PIDS+=($!)
  NGINX_PID=$!
  SMALL_URL=${url_of[small]} LARGE_URL=${url_of[large]} BURST_URL=${url_of[burst]}
  SMALL_TLS_URL=${url_of[small-tls]}
  # Each answers a POST of the largest payload with 200 and its whole file,
  # the TLS listener by HTTP/2.
  for name in small large burst small-tls; do
    url=${url_of[$name]}
    for _ in $(seq 500); do
      status=$(curl -s -o "$dir/check" -w '%{http_code} %{http_version}' --cacert "$NGINX_CERT" \
        -H 'Content-Type: application/json' --data-binary "@$WORK/ask-524288.json" "$url/v1/ask") || true
      [ "${status% *}" = 200 ] && break
      sleep 0.02
    done
    if [ "${status% *}" != 200 ] || ! cmp -s "$dir/check" "$dir/${name%-tls}.json" ||
      { [[ "$url" == https:* ]] && [ "${status#* }" != 2 ]; }; then
      echo "nginx at $url: status and HTTP version $status, not the answer in $dir/${name%-tls}.json" >&2
      cat "$dir/error.log" >&2
      return 1
    fi
  done
  NGINX_WORKER=$(awk '{print $1}' "/proc/$NGINX_PID/task/$NGINX_PID/children")
}
# The broker URL of a case's answer ($1: small or large), once nginx runs.
case_url() { if [ "$1" = large ]; then echo "$LARGE_URL"; else echo "$SMALL_URL"; fi; }

# Starts the peer program (PEER, which run.sh's peer target builds) on socket
# $1 with broker URL $2 (extra environment after it) and an identity of its
# own; LAST_PID is its.
start_peer() { start_forwarder "$PEER" "$WORK/peer-identity.json" "$WORK/peer.log" "$@"; }
