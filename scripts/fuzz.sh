#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset: clang, libFuzzer, ASan+UBSan)
# and runs each for SECONDS (default 60), or only the TARGETs named.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     targets: frame json config identity routes url
#
# Every checked-in input in fuzz/corpus/<target>/ is run once first, the large
# ones included. Fuzzing then starts from a working corpus in build/fuzz/run/
# that keeps growing from run to run; new inputs are never written into the
# repository. Fails when any target finds a crash, a leak, a timeout or a
# broken property; its log and the failing input stay in build/fuzz/run/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame json config identity routes url)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The config and identity targets write a scratch file per run: keep that
# in memory where the machine allows.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

bin=build/fuzz/fuzz
run=build/fuzz/run
# Seeds above this size are run once but kept out of the working corpus:
# libFuzzer never mutates shorter than its longest input, and inputs of a
# MiB each cost two orders of magnitude in speed.
seed_limit=65536
failed=()

for t in "${targets[@]}"; do
  corpus=$run/corpus/$t
  artifacts=$run/artifacts/$t/
  log=$run/$t.log
  mkdir -p "$corpus" "$artifacts"
  args=(-timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts")
  case $t in
    # A frame may be 1 MiB, so a scanner input may be too.
    frame | json) args+=(-max_len=1100000) ;;
  esac

  mapfile -t seeds < <(find "fuzz/corpus/$t" -type f | sort)
  if ! "$bin/${t}_fuzz" "${args[@]}" "${seeds[@]}" >"$log" 2>&1; then
    echo "$t: FAILED on a checked-in input; see $log"
    failed+=("$t")
    continue
  fi
  for s in "${seeds[@]}"; do
    if [ "$(stat -c %s "$s")" -le $seed_limit ] && [ ! -e "$corpus/${s##*/}" ]; then cp "$s" "$corpus/"; fi
  done

  if "$bin/${t}_fuzz" "${args[@]}" -max_total_time="$seconds" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$done_line")
    ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$done_line")
    corp=$(sed -E 's/.* corp: ([0-9]+)\/([0-9]+[a-zA-Z]*).*/\1 inputs, \2/' <<<"$done_line")
    echo "$t: ${runs} runs in ${seconds} s, coverage ${cov} edges (${ft} features), corpus ${corp}, no findings"
  else
    echo "$t: FAILED; see $log and $artifacts"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
