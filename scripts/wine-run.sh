#!/usr/bin/env bash
# Runs a Windows program under wine (Debian's wine command, which runs 64-bit programs with
# wine64): CTest's CMAKE_CROSSCOMPILING_EMULATOR for the x86_64 build. The first run starts a
# persistent wineserver (-p) and wine's helper processes with their output in a log file: those
# helpers outlive the program and keep every descriptor they inherit open, so started from a
# test they would hold CTest's output pipe until they end. Later runs find them there. The
# program's standard output comes through; standard error (where wine writes its own messages
# too) goes to the log.
#   WINEPREFIX            the wine prefix (default: a lumivane one in the user's cache folder)
#   LUMIVANE_WINE_LOG     the log file (default: wine-run.log in the prefix)
set -euo pipefail

export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivane/wine64-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No offer to install Mono or Gecko in a new prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
log=${LUMIVANE_WINE_LOG:-$WINEPREFIX/wine-run.log}

# One starter at a time (CTest runs tests in parallel). "wineserver -k0" (signal 0) only asks
# whether a server runs for the prefix.
exec 9>"$WINEPREFIX/.wine-run.lock"
flock 9
if ! wineserver -k0 2>/dev/null; then
  (wineserver -p </dev/null >>"$log" 2>&1 &)
  wine wineboot --init </dev/null >>"$log" 2>&1 || true
fi
flock -u 9
exec 9>&-

exec wine "$@" 2>>"$log"
