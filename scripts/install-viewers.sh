#!/usr/bin/env bash
# Installs the independent VNC viewers and the X tools that the viewer
# interoperability tests (tests/viewers) drive, skipping what is present.
# Safe to run again.  Exits 0 even when the package archive cannot be
# reached: the viewer tests then skip the viewers that are missing.
set -uo pipefail

# Each viewer is a stand-alone program that carries its own protocol code;
# none of them pulls in a shared RFB library.  gvncviewer is left out on
# purpose: it is built on the separate gtk-vnc client library.
packages=(
  tigervnc-viewer vncsnapshot
  xvfb x11-apps imagemagick python3
)

# No recommends (the helper never takes them): vncsnapshot would otherwise
# bring a VNC server along.
# shellcheck source=lib/packages.sh
source "$(dirname "$0")/lib/packages.sh"
install_missing install-viewers lenient "${packages[@]}"
