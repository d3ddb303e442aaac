#!/usr/bin/env bash
# Sets up, builds and runs every test: under AddressSanitizer + UBSan, under
# ThreadSanitizer, and in the release build; builds the programs alone as a
# packager does; then a short run of each fuzz target, and the naming rule.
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

# The programs alone, as a packager builds them: no preset, default options,
# no tests. Such a build must not look for the test or benchmark libraries.
echo "=== bare"
cmake -S . -B build/bare -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
if grep -E '^(GTest|benchmark)_DIR:' build/bare/CMakeCache.txt; then
  echo "test.sh: the build without tests looked for a test or benchmark library" >&2
  exit 1
fi
cmake --build build/bare -j2
rm -rf build/bare/stage
cmake --install build/bare --prefix build/bare/stage >/dev/null
ls build/bare/stage/bin/wayfern-app build/bare/stage/bin/wayfern-call build/bare/stage/bin/wayfern-devbroker
ls build/bare/stage/bin/wayfern-sigcheck build/bare/stage/share/man/man7/wayfern-signing.7 \
  build/bare/stage/share/wayfern/conformance/vectors.json

echo "=== fuzz"
scripts/fuzz.sh 20

echo "=== names"
scripts/lint.sh
