#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/setup.sh: Debian's nginx,
# the broker of the forwarding targets. The app itself does not need it.
# Installs only what is missing; needs root (or sudo) for apt-get.
set -euo pipefail

dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q "install ok installed" && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: nginx"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx
