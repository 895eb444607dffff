#!/usr/bin/env bash
# Installs what is missing, builds, and opens the desktop program (with `corvale` beside it, so
# "Install command-line tool" links that one).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target corvale corvale-desktop >/dev/null
exec build/corvale-desktop
