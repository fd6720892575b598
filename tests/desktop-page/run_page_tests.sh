#!/bin/sh
# Runs the page's browser tests (node:test files given as arguments) in
# Debian's Chromium. playwright-core comes from the pinned package-lock.json;
# no browser is downloaded.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if ! node -e 'process.exit(require("./node_modules/playwright-core/package.json").version === require("./package-lock.json").packages["node_modules/playwright-core"].version ? 0 : 1)' 2>/dev/null; then
  # One installer at a time when CTest runs several of these at once.
  flock "$here/package-lock.json" sh -c 'node -e "require(\"./node_modules/playwright-core/package.json\")" 2>/dev/null ||
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error'
fi
exec node --test "$@"
