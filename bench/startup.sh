#!/usr/bin/env bash
# Start-up benchmark: `corvale mcp` against a minimal C program answering the same handshake, and
# `corvale --version` against /bin/true, measured interleaved in one run (bench/mcp_startup.cpp).
# Builds what it needs into build/ first. Options: --rounds N (default 30), --corvale PATH to
# measure another build of corvale against the same floors, --baseline PATH to time another build's
# first search in the same rounds. Runs in a private keyring session.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCORVALE_TESTS=ON -DCORVALE_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target corvale bench_mcp_startup bench_mcp_floor >/dev/null
exec scripts/with-keyring.sh build/bench/bench_mcp_startup "$@"
