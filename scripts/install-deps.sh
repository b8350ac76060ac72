#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run,
# skipping those already present.  Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libssl-dev liblzo2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
)
if [[ "${RASTRA_EXTRA_PACKAGES:-}" != "" ]]; then
  # shellcheck disable=SC2206
  packages+=(${RASTRA_EXTRA_PACKAGES})
fi

# shellcheck source=lib/packages.sh
source "$(dirname "$0")/lib/packages.sh"
install_missing install-deps strict "${packages[@]}"
