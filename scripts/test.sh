#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# CORVALE_SANITIZE=1 builds into build-sanitize with AddressSanitizer and
# UndefinedBehaviorSanitizer instead of into build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=build
cmake_args=(-DCORVALE_TESTS=ON)
if [[ "${CORVALE_SANITIZE:-0}" == 1 ]]; then
  build_dir=build-sanitize
  cmake_args+=(-DCORVALE_SANITIZE=ON -DCORVALE_BENCH=OFF)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  cmake_args+=(-DCORVALE_SANITIZE=OFF -DCORVALE_BENCH=ON)
fi

cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
scripts/with-keyring.sh ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
