#!/usr/bin/env bash
# Sets up and builds the app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target wayfern-app
echo "built: build/release/wayfern-app"
