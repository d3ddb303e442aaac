#!/usr/bin/env bash
# Sets up, builds and runs every test: under AddressSanitizer + UBSan, under
# ThreadSanitizer, and in the release build; then a short run of each fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

for preset in debug tsan release; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = release ]; then
    # The benchmarks still run: a few iterations each, nothing timed or compared.
    build/release/bench/micro_bench --benchmark_min_time=0.01
  fi
  ctest --preset "$preset" -j2
done

echo "=== fuzz"
scripts/fuzz.sh 20
