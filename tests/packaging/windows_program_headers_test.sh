#!/usr/bin/env bash
# The PE headers of the Windows programs, as the toolchain's objdump prints them: every program
# large-address-aware (the 32-bit ones by --large-address-aware; the 64-bit linker sets it itself)
# and carrying a resource section (its manifest and version).
#   windows_program_headers_test.sh OBJDUMP PROGRAM...
set -euo pipefail
objdump=$1
shift
failed=0
for program in "$@"; do
  headers=$("$objdump" -p "$program")
  if ! grep -q "large address aware" <<<"$headers"; then
    echo "not large-address-aware: $program"
    grep -A8 '^Characteristics' <<<"$headers" || true
    failed=1
  fi
  if ! "$objdump" -h "$program" | grep -q ' \.rsrc '; then
    echo "no resource section: $program"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "large-address-aware with resources: $*"
exit "$failed"
