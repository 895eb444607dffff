#!/usr/bin/env bash
# Installs what is missing, builds, and runs corvale with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target corvale >/dev/null
exec build/corvale "$@"
