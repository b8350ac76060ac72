#!/usr/bin/env bash
# Installs what the browser tests (tests/browser) need, skipping what is
# present: Debian's noVNC and Chromium, the openssl tool (the tests make a
# self-signed certificate with it), and from the npm registry playwright-core
# and @novnc/novnc into tests/browser/node_modules, pinned by
# package-lock.json.
# playwright-core drives the system's /usr/bin/chromium; no browser is ever
# downloaded.  Safe to run again.  Exits 0 even when a registry cannot be
# reached: the browser tests then skip (or say what is missing).
set -uo pipefail
cd "$(dirname "$0")/.."

# noVNC is a browser viewer of its own; it depends on websockify and
# python3-novnc, which are WebSockets-to-TCP proxies, not RFB libraries.
# Chromium pulls in no RFB library either.
packages=(novnc chromium openssl nodejs)

# npm comes with some nodejs builds and as a package of its own with others
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi
# shellcheck source=lib/packages.sh
source scripts/lib/packages.sh
install_missing install-browser lenient "${packages[@]}"

# playwright-core and @novnc/novnc (noVNC's core with a ZRLE decoder, which
# Debian's noVNC 1.3 lacks), exactly as locked; only when not there yet
stale=0
for pkg in playwright-core @novnc/novnc; do
  locked=$(node -p "require('./tests/browser/package-lock.json').packages['node_modules/$pkg'].version" 2>/dev/null)
  installed=$(node -p "require('./tests/browser/node_modules/$pkg/package.json').version" 2>/dev/null)
  if [[ -z "$installed" || "$installed" != "$locked" ]]; then
    stale=1
  fi
done
if ((stale)); then
  if command -v npm >/dev/null 2>&1; then
    echo "installing: playwright-core @novnc/novnc (tests/browser/node_modules)"
    if ! (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts); then
      echo "install-browser: npm ci failed; browser tests will fail until tests/browser/node_modules is there" >&2
    fi
  else
    echo "install-browser: no npm; browser tests will fail until tests/browser/node_modules is there" >&2
  fi
fi
exit 0
