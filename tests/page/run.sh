#!/usr/bin/env bash
# Runs the page tests: installs puppeteer-core (never a browser of its own) into the build folder
# when it is missing, then drives Debian's chromium.
# Usage: tests/page/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node_dir="$(cd "$1" && pwd)/node"
if [[ ! -f "$node_dir/node_modules/puppeteer-core/package.json" ]] ||
   ! cmp -s "$here/package.json" "$node_dir/package.json"; then
  mkdir -p "$node_dir"
  cp "$here/package.json" "$node_dir/package.json"
  (cd "$node_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund --ignore-scripts \
    --loglevel=error >/dev/null)
fi
export CORVALE_NODE_MODULES="$node_dir/node_modules"
export CORVALE_PAGE="$here/../../src/desktop/page/index.html"
exec node --test "$here/page_test.mjs"
