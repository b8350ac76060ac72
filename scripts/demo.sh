#!/usr/bin/env bash
# Installs what is missing, builds, and starts the demo server on port 5900
# (or the first free port above it).  Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# -browser serves Debian's noVNC web viewer
for arg in "$@"; do
  if [[ "$arg" == "-browser" ]] && ! dpkg-query -W -f='${Status}' novnc 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends novnc
  fi
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRASTRA_BUILD_TESTS=OFF -DRASTRA_BUILD_BENCH=OFF >/dev/null
cmake --build build --target demo-server
exec build/examples/demo-server "$@"
