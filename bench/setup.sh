#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/setup.sh: Debian's nginx,
# the broker of the forwarding targets, simdjson, the JSON code that
# micro_bench sets the app's JSON work against (and jq, with which
# bench/json_ratios.sh reads its figures), and go, which builds the program
# that run.sh's peer target sets beside the app. The app itself needs none of
# them.
# Installs only what is missing; needs root (or sudo) for apt-get.
set -euo pipefail

missing=()
for p in nginx libsimdjson-dev jq golang-go; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
