#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the whole suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# LUMIVANE_SANITIZERS=0 skips the two sanitizer runs. A short soak follows each suite
# (LUMIVANE_SOAK_SECONDS, default 10; 0 skips), and a short fuzzing run of every fuzz target
# (LUMIVANE_FUZZ_SECONDS per target, default 5; 0 skips; skipped with a message without clang).
# Last, the Windows program's suite under wine (scripts/test-windows.sh) and the 32-bit program's
# smoke runs under qemu-i386 (scripts/smoke-i686.sh), in every run.
set -euo pipefail
started=$(date +%s)
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/deps.sh
[ -x scripts/deps-optional.sh ] && scripts/deps-optional.sh || true

run_suite() {  # run_suite BUILD_DIR CTEST_ARGS [cmake options...]
  local dir=$1 ctest_args=$2; shift 2
  echo "== building $dir"
  BUILD_DIR="$dir" scripts/build.sh "$@"
  echo "== testing $dir"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 $ctest_args
}

soak() {  # soak BUILD_DIR [VARIABLE=VALUE...]: the bounded soak against that build's agent
  [ "${LUMIVANE_SOAK_SECONDS:-10}" != 0 ] || return 0
  echo "== soak against $1 ${*:2}"
  env SOAK_BUILD_DIR="$1" "${@:2}" bench/soak.sh "${LUMIVANE_SOAK_SECONDS:-10}" 100000
}

run_suite "$repo/build" "" -DLUMIVANE_WERROR=ON
soak "$repo/build" SOAK_HEADLESS=1
# With the desktop shell and lock and unlock cycles.
soak "$repo/build" SOAK_LOCK_EVERY=3
if [ "${LUMIVANE_SANITIZERS:-1}" != 0 ]; then
  # The desktop shell is left out of the sanitizer builds: Qt's own libraries are not built
  # with the sanitizers, which makes ThreadSanitizer report inside them. The browser tests
  # exercise the browsers rather than the agent and run once, in the first build.
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite "$repo/build-asan" "-LE browser" -DLUMIVANE_WERROR=ON -DLUMIVANE_SANITIZE=address -DLUMIVANE_BUILD_SHELL=OFF
  soak "$repo/build-asan"
  # Interceptor calls (memcpy, write, close) from libraries built without ThreadSanitizer
  # (cpp-httplib, OpenSSL) are not judged: their own synchronisation is invisible to it.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1
  run_suite "$repo/build-tsan" "-LE browser" -DLUMIVANE_WERROR=ON -DLUMIVANE_SANITIZE=thread -DLUMIVANE_BUILD_SHELL=OFF
  soak "$repo/build-tsan"
fi
[ "${LUMIVANE_FUZZ_SECONDS:-5}" = 0 ] || scripts/fuzz.sh "${LUMIVANE_FUZZ_SECONDS:-5}"

# Last, the Windows parts, in every run: the x86_64 suite under wine, and the 32-bit program's
# smoke runs under qemu-i386, which skip themselves with the reason when this machine cannot
# register qemu for i386 programs (binfmt_misc). LUMIVANE_WINDOWS=0 and LUMIVANE_I686=0 leave
# them out of a local run, and say so.
optional_part() {  # optional_part NAME SWITCH COMMAND...
  local name=$1 switch=$2
  shift 2
  if [ "${!switch:-1}" = 0 ]; then
    echo "== $name: skipped ($switch=0)"
    return 0
  fi
  echo "== $name"
  "$@"
}
optional_part "Windows suite" LUMIVANE_WINDOWS scripts/test-windows.sh
optional_part "i686 smoke runs" LUMIVANE_I686 scripts/smoke-i686.sh
echo "== all tests passed in $(( ($(date +%s) - started) / 60 )) minutes"
