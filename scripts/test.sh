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
  ctest --preset "$preset" -j2
done

echo "=== fuzz"
scripts/fuzz.sh 20
