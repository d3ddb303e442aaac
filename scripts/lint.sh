#!/usr/bin/env bash
# Checks the naming rule (.clang-tidy; HACKING.md, "Names") on every source
# file of ours: src/, tools/, tests/, bench/ through the debug build's compile
# commands, fuzz/ through the fuzz build's. Fails on the first name that
# breaks it. Needs both builds configured (scripts/test.sh does so).
#
#   scripts/lint.sh            check
#   scripts/lint.sh -fix       rename what breaks the rule (then review the diff)
set -euo pipefail
cd "$(dirname "$0")/.."

fix=()
[ "${1:-}" = -fix ] && fix=(-fix)

# Sources only, not files generated into the build (the built-in catalog).
ours='^((?!/build/).)*$'
status=0
for build in build/debug build/fuzz; do
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint.sh: $build is not configured (cmake --preset ${build#build/})" >&2
    exit 1
  fi
  filter=$ours
  # The fuzz build compiles the library again: check only its own targets there.
  [ "$build" = build/fuzz ] && filter='/fuzz/[^/]+\.cc$'
  run-clang-tidy -quiet "${fix[@]}" -p "$build" -j "$(nproc)" \
    "$filter" >"$build/lint.log" 2>&1 || status=1
  grep -E 'warning:|error:' "$build/lint.log" | sort -u || true
done
[ $status -eq 0 ] && echo "lint.sh: every name follows the rule"
exit $status
