#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the whole suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# LUMIVANE_SANITIZERS=0 skips the two sanitizer runs.
set -euo pipefail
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

run_suite "$repo/build" "" -DLUMIVANE_WERROR=ON
if [ "${LUMIVANE_SANITIZERS:-1}" != 0 ]; then
  # The desktop shell is left out of the sanitizer builds: Qt's own libraries are not built
  # with the sanitizers, which makes ThreadSanitizer report inside them. The browser tests
  # exercise the browsers rather than the agent and run once, in the first build.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "$repo/build-asan" "-LE browser" -DLUMIVANE_SANITIZE=address -DLUMIVANE_BUILD_SHELL=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "$repo/build-tsan" "-LE browser" -DLUMIVANE_SANITIZE=thread -DLUMIVANE_BUILD_SHELL=OFF
fi
echo "== all tests passed"
