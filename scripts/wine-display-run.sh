#!/usr/bin/env bash
# Runs a Windows program that opens windows under wine, on a virtual X server of its own
# (xvfb-run): CTest's command for the shell's window tests. It uses a wine prefix of its own,
# whose wine processes (the desktop's explorer holds the X connection) are ended with the run, so
# that none outlives the X server it drew on.
#   LUMIVANE_WINE_DISPLAY_PREFIX   the wine prefix (default: a lumivane one in the user's cache)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

export WINEPREFIX=${LUMIVANE_WINE_DISPLAY_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivane/wine64-display-prefix}
if [ -z "${LUMIVANE_WINE_DISPLAY:-}" ]; then
  exec env LUMIVANE_WINE_DISPLAY=1 xvfb-run -a "$0" "$@"
fi

status=0
"$here/wine-run.sh" "$@" || status=$?
# Ends this prefix's wine server and its processes, which this run started.
wineserver -k 2>/dev/null || true
exit "$status"
