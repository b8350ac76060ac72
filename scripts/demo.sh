#!/usr/bin/env bash
# Installs what is missing, builds, and starts the demo server on port 5900
# (or the first free port above it).  Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# -browser serves Debian's noVNC web viewer
# shellcheck source=lib/packages.sh
source scripts/lib/packages.sh
for arg in "$@"; do
  if [[ "$arg" == "-browser" ]]; then install_missing demo strict novnc; fi
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRASTRA_BUILD_TESTS=OFF -DRASTRA_BUILD_BENCH=OFF >/dev/null
cmake --build build --target demo-server
exec build/examples/demo-server "$@"
