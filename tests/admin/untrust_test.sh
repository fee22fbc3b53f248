#!/usr/bin/env bash
# lumivane-admin untrust on Linux: the installation's CA (nickname VESK_SSLCA) goes out of the
# shared NSS database and every Firefox profile's; a second
# run finds nothing to do; another certificate in the same database stays.
#   untrust_test.sh LUMIVANE_ADMIN
# Exits 77 (skipped) without certutil.
set -euo pipefail
admin=$1
command -v certutil >/dev/null || { echo "skipped: no certutil (libnss3-tools)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-untrust.XXXXXX")
trap 'rm -rf "$work"' EXIT
home=$work/home
shared=$home/.pki/nssdb
profile=$home/.mozilla/firefox/a1.default
mkdir -p "$work/program" "$shared" "$profile"
printf '[Install]\nsettingKey=\ncertutilPath=%s\n' "$(command -v certutil)" >"$work/program/install.ini"
"$admin" make-credentials "$work/program" >/dev/null
touch "$profile/prefs.js"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/other.key" -out "$work/other.pem" \
  -days 2 -subj "/CN=Another CA" 2>/dev/null
for database in "$shared" "$profile"; do
  certutil -N -d "sql:$database" --empty-password
  certutil -A -d "sql:$database" -n VESK_SSLCA -t C,, -i "$work/program/VESK.crt"
  certutil -A -d "sql:$database" -n "Another CA" -t C,, -i "$work/other.pem"
done

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
holds() { certutil -L -d "sql:$1" -n "$2" >/dev/null 2>&1; }
lacks() { ! holds "$@"; }

output=$(HOME=$home "$admin" untrust --folder "$work/program")
echo "$output"
for database in "$shared" "$profile"; do
  check "VESK_SSLCA gone from $database" lacks "$database" VESK_SSLCA
  check "another CA kept in $database" holds "$database" "Another CA"
  check "the removal from $database said" grep -q "removed \"VESK_SSLCA\" from .*$database" <<<"$output"
done
again=$(HOME=$home "$admin" untrust --folder "$work/program")
check "a second run has nothing to remove" test -z "$(grep removed <<<"$again" || true)"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
