#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libc++, libFuzzer, ASan, UBSan) into build-fuzz and runs each
# for a while; exits non-zero when any target finds an input that crashes or breaks a property.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 30) seconds each
#   scripts/fuzz.sh json_round_trip one target
# New inputs worth keeping go to build-fuzz/corpus/<target>; a crashing input is written to
# build-fuzz/artifacts/<target>/ and belongs in fuzz/<target>/regressions/ once mended.
# Targets run side by side, FUZZ_JOBS (default: half the cores) at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang 16 reads libc++'s <expected>; Debian's libFuzzer runtime comes with clang-rt.
scripts/install-deps.sh clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev

seconds=${FUZZ_SECONDS:-30}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}
build_dir=build-fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -DCORVALE_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$cores" >/dev/null

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# One target: its seeds and regressions are read, new finds go to the build folder only. Its
# exit status is left in logs/<target>.status.
run_target() {
  local name=$1
  local corpus=$build_dir/corpus/$name artifacts=$build_dir/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  local inputs=("$corpus" "fuzz/$name/seeds")
  [[ -d "fuzz/$name/regressions" ]] && inputs+=("fuzz/$name/regressions")
  local status=0
  "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${inputs[@]}" \
    >"$build_dir/logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$build_dir/logs/$name.status"
}

for name in "${targets[@]}"; do
  if [[ ! -x "$build_dir/fuzz/fuzz_$name" ]]; then
    echo "no fuzz target named $name" >&2
    exit 2
  fi
done
# Reports name functions and lines only with an LLVM symbolizer; without one, replaying the input
# in the sanitizer build (build-sanitize/tests/fuzz/test_fuzz_<target>) names them.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build_dir/logs"
rm -f "$build_dir"/logs/*.status
running=0
for name in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n
    running=$(( running - 1 ))
  fi
  run_target "$name" &
  running=$(( running + 1 ))
done
wait

failed=()
for name in "${targets[@]}"; do
  if [[ "$(cat "$build_dir/logs/$name.status")" == 0 ]]; then
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build_dir/logs/$name.log")
    printf '%-18s ok    %s exec/s\n' "$name" "${rate:-?}"
  else
    printf '%-18s FAIL  see %s\n' "$name" "$build_dir/logs/$name.log"
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  for name in "${failed[@]}"; do
    echo "== $name" >&2
    grep -E -A30 '^==[0-9]+==ERROR|PropertyBroken|^SUMMARY|deadly signal|Test unit written' \
      "$build_dir/logs/$name.log" | head -60 >&2 || tail -40 "$build_dir/logs/$name.log" >&2
  done
  exit 1
fi
