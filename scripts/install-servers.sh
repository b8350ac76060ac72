#!/usr/bin/env bash
# Installs the independent VNC server and the X tools that the server
# interoperability tests (tests/servers) drive, skipping what is present.
# Safe to run again.  Exits 0 even when the package archive cannot be
# reached: the server tests then skip themselves.
set -uo pipefail

# Xvnc (TigerVNC) is a stand-alone X server with its own protocol code; it
# pulls in no shared RFB library.  tigervnc-tools brings vncpasswd, which
# writes the password file for the VNC-authentication cases.  xwd (x11-apps)
# takes the reference screenshot, ImageMagick's display puts the test
# picture on the root window.  qemu-system-x86 brings QEMU's built-in VNC
# server (no RFB library either) and SeaBIOS, whose boot splash is the
# picture the QEMU cases serve without a guest.  The TLS cases make their
# certificates with the openssl command line and check Plain passwords
# through PAM's pam_exec and pam_permit (libpam-modules); neither pulls in
# an RFB library.
packages=(
  tigervnc-standalone-server tigervnc-tools
  x11-apps imagemagick python3
  qemu-system-x86
  openssl libpam-modules
)

# shellcheck source=lib/packages.sh
source "$(dirname "$0")/lib/packages.sh"
install_missing install-servers lenient "${packages[@]}"
