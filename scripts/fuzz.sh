#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder, then runs each for SECONDS (default 60),
# one after the other. Every target first replays its seed corpus (tests/fuzz/corpus/<target>,
# which also keeps the inputs of crashes found and fixed earlier), then fuzzes.
#
# usage: scripts/fuzz.sh [SECONDS]
#   FUZZ_TARGETS="request profile"  run only these targets
#   FUZZ_BUILD_DIR=DIR              build folder (default build-fuzz)
#
# New inputs go to DIR/corpus/<target>, findings to DIR/artifacts/<target>/. Without clang and
# its libFuzzer runtime (Debian: clang, libclang-rt-14-dev) nothing is built and the script says
# so and succeeds. Exit status 1 when a target found a crash or a broken property.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_dir=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
case "$seconds" in ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac

if ! command -v clang++ >/dev/null 2>&1 ||
   ! echo '#include <fuzzer/FuzzedDataProvider.h>' | clang++ -fsyntax-only -x c++ - 2>/dev/null; then
  echo "fuzz.sh: clang++ with libFuzzer is not installed (Debian: clang libclang-rt-14-dev); fuzzing skipped"
  exit 0
fi

echo "== building fuzz targets in $build_dir"
. "$repo/scripts/ccache.sh"
cmake -S "$repo/tests/fuzz" -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${compiler_launcher[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target lumivane_fuzzers

targets=${FUZZ_TARGETS:-$(cd "$repo/tests/fuzz" && ls ./*_fuzzer.cpp | sed 's|^\./||; s|_fuzzer\.cpp$||')}
# Some targets write their input as a file each time (with fsync): on a memory file system
# that costs nothing.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

summary="$build_dir/fuzz-summary.txt"
: > "$summary"
failed=()
for name in $targets; do
  binary="$build_dir/fuzz_$name"
  seeds="$repo/tests/fuzz/corpus/$name"
  work="$build_dir/corpus/$name"
  artifacts="$build_dir/artifacts/$name/"
  log="$build_dir/fuzz_$name.log"
  mkdir -p "$work" "$artifacts" "$seeds"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts")
  [ -f "$repo/tests/fuzz/$name.dict" ] && options+=(-dict="$repo/tests/fuzz/$name.dict")
  echo "== fuzzing $name for ${seconds}s"
  status=ok
  # detect_leaks: every target must give back all it takes per input.
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
       "$binary" "${options[@]}" "$work" "$seeds" >"$log" 2>&1; then
    status=FAILED
    failed+=("$name")
    grep -E "ERROR:|property failed|runtime error|Test unit written" "$log" | head -n 20 >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  units=$(find "$work" "$seeds" -type f | wc -l)
  printf '%-14s %12s executions  %6s corpus inputs  %s\n' "$name" "${runs:-?}" "$units" "$status" | tee -a "$summary"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}; inputs in $build_dir/artifacts, logs in $build_dir/fuzz_<target>.log" >&2
  exit 1
fi
echo "== no findings (summary: $summary)"
