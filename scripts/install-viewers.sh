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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -qq; then
  echo "install-viewers: apt-get update failed; viewer tests will skip what is missing" >&2
  exit 0
fi
# No recommends: vncsnapshot would otherwise bring a VNC server along.
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-viewers: could not install ${missing[*]}; viewer tests will skip what is missing" >&2
fi
exit 0
