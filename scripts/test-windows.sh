#!/usr/bin/env bash
# Builds the x86_64 Windows program (scripts/build-windows.sh) and runs its CTest suite under
# wine. When the toolchain, OpenSSL or httplib.h cannot be made on this machine, says so and
# exits 0: the Windows suite is skipped, not failed. Arguments go to ctest (-R, -L, ...).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

status=0
"$repo/scripts/build-windows.sh" x86_64 -DLUMIVANE_WERROR=ON || status=$?
if [ "$status" -eq 3 ]; then
  echo "test-windows: skipped: the Windows toolchain, OpenSSL or httplib.h cannot be made here (see above)"
  exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
ctest --test-dir "$repo/build-win64" -j2 --output-on-failure "$@"
