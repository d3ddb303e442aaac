#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: installs only
# what is missing. Needs root (or sudo) for apt-get.
#
# Usage: scripts/setup.sh [--run]
#   (none)  everything: building, running and testing (scripts/test.sh, CI)
#   --run   only what building and running the programs needs (scripts/run.sh):
#           no test libraries, fuzzing or lint toolchain, test servers or tools
set -euo pipefail

# Building and running the three programs.
run_packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev                         # SHA-256, key creation, verification
  libsodium-dev                      # the Ed25519 signature of every request
  libcurl4-openssl-dev               # the broker client (built with nghttp2 for HTTP/2)
  libjemalloc-dev                    # the app's allocator
  libcpp-httplib-dev                 # the local broker
)
# Testing, on top of those.
test_packages=(
  make                               # the plain build without presets (CMake's default generator)
  openssl                            # certificates for TLS tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-proxy tinyproxy            # a real TLS + HTTP/2 front and a real proxy for tests
  nginx                              # a real broker for tests: rotation, reloads, idle closes, early answers
  clang libclang-rt-14-dev           # fuzzing with libFuzzer
  clang-tidy                         # checking the naming rule
  groff-base                         # checking that the manual pages render cleanly
  curl
)

packages=("${run_packages[@]}")
case "${1:-}" in
  --run) ;;
  "") packages+=("${test_packages[@]}") ;;
  *)
    echo "setup.sh: unknown argument $1 (try --run, or nothing)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup.sh: missing packages: ${missing[*]}" >&2
    echo "setup.sh: run this as root, or install sudo, to install them" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
