#!/usr/bin/env bash
# Signs Windows programs in place with an Authenticode signature (Debian's osslsigncode), SHA-256,
# with the key and certificate chain of a PKCS#12 file:
#   scripts/sign-windows.sh FILE.exe...
# Environment:
#   LUMIVANE_SIGN_PKCS12          the PKCS#12 file (required)
#   LUMIVANE_SIGN_PASSWORD_FILE   a file whose first line is its password (else the password is empty)
#   LUMIVANE_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamping service to counter-sign with (optional;
#                                 it is asked over the network, and a release needs it: without a
#                                 time stamp a signature stops verifying when the certificate expires)
# A file that carries a signature already is signed afresh (the old one removed first), so running
# it twice is harmless. The component libraries are not signed here: they carry their makers'
# signatures, which the agent checks, appended to the file's end.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 FILE.exe..." >&2; exit 2; }
pkcs12=${LUMIVANE_SIGN_PKCS12:?sign-windows: set LUMIVANE_SIGN_PKCS12 to the PKCS#12 file}
[ -f "$pkcs12" ] || { echo "sign-windows: no PKCS#12 file $pkcs12" >&2; exit 1; }
if ! command -v osslsigncode >/dev/null; then
  repo=$(cd "$(dirname "$0")/.." && pwd)
  . "$repo/scripts/apt.sh"
  install_missing sign-windows.sh osslsigncode || { echo "sign-windows: cannot install osslsigncode" >&2; exit 1; }
fi
options=(-pkcs12 "$pkcs12" -h sha256 -n "Lumivane agent")
if [ -n "${LUMIVANE_SIGN_PASSWORD_FILE:-}" ]; then
  options+=(-readpass "$LUMIVANE_SIGN_PASSWORD_FILE")
else
  options+=(-pass "")
fi
[ -z "${LUMIVANE_SIGN_TIMESTAMP_URL:-}" ] || options+=(-ts "$LUMIVANE_SIGN_TIMESTAMP_URL")

for file in "$@"; do
  [ -f "$file" ] || { echo "sign-windows: no file $file" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-sign.XXXXXX")
  input=$file
  if osslsigncode extract-signature -in "$file" -out "$work/old.p7" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$file" -out "$work/unsigned" >/dev/null
    input=$work/unsigned
  fi
  if ! osslsigncode sign "${options[@]}" -in "$input" -out "$work/signed" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    rm -rf "$work"
    echo "sign-windows: cannot sign $file" >&2
    exit 1
  fi
  # In place, keeping the file's own mode.
  cat "$work/signed" >"$file"
  rm -rf "$work"
  echo "signed $file"
done
