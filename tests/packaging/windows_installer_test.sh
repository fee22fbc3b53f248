#!/usr/bin/env bash
# The Windows installer under wine: a silent installation into a new folder (told not to start
# the agent, /NOSTART) makes the installation's own credentials and secret values, the logon start
# and the CA's entry in the user's Root store; a second installation over it keeps them and
# starts the agent, which answers over HTTPS; the uninstaller ends it and removes what was
# installed, the CA's entry and the logon start, and keeps the agent's setting.ini.
# Given the CA of the key the installer was signed with, the installer, the installed programs and
# the uninstaller must each carry a signature that osslsigncode verifies against it, and the agent
# must pass its component check with its signed files.
#   windows_installer_test.sh SETUP.EXE [SIGNING_CA.pem]
# It uses a wine prefix of its own (LUMIVANE_WINE_INSTALLER_PREFIX), whose processes it ends, and
# an X server of its own for the agent's hidden windows.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
setup=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
signing_ca=${2:-}
wine_run="$repo/scripts/wine-run.sh"
export WINEPREFIX=${LUMIVANE_WINE_INSTALLER_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivane/wine64-installer-prefix}
if [ -z "${LUMIVANE_INSTALLER_DISPLAY:-}" ]; then
  exec env LUMIVANE_INSTALLER_DISPLAY=1 xvfb-run -a "$0" "$@"
fi
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

[ -f "$setup" ] || { echo "FAILED: no installer at $setup (scripts/make-installer.sh makes it)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-installer-test.XXXXXX")
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
folder="$work/Lumivane Agent"   # a blank in the name, as under Program Files
windows_path() { "$wine_run" winepath -w "$1" | tr -d '\r'; }
windows_folder=$(windows_path "$folder")
# NSIS takes /D= and _?= only unquoted, as the last argument, blanks and all, and wine would quote
# an argument with a blank: so the command line goes through cmd as one text. The programs are
# run from copies in the work folder, whose path has no blank.
cp "$setup" "$work/setup.exe"
setup_w=$(windows_path "$work/setup.exe")
install() { "$wine_run" cmd /c "$setup_w /S $* /D=$windows_folder"; }
# The agent's port, in the setting.ini that every installation keeps.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$folder"
printf '[Agent]\nport=%s\n' "$port" > "$folder/setting.ini"
# A CAPI session of the agent on that port, asked once (trusting only the installation's CA).
capi() { curl -s -m 5 --cacert "$folder/VESK.crt" "https://localhost:$port/VESK?InitDLL=CAPI" || true; }
# Whether anything serves on the port (trusting no one: only whether an agent answers).
serving() { [ -n "$(curl -sk -m 5 "https://localhost:$port/VESK?InitDLL=TPM" || true)" ]; }
absent() { ! "$@"; }
# The user's Root store holds a certificate under its SHA-1 thumbprint in the registry.
root_entry() {
  "$wine_run" reg query "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$1" >/dev/null 2>&1
}

install /NOSTART
ini="$folder/install.ini"
for file in lumivane45.exe lumivane-admin.exe install.ini uninstall.exe VESK.crt localhost.crt.der localhost.key.der; do
  check "installed $file" test -s "$folder/$file"
done
if [ -n "$signing_ca" ]; then
  for file in "$setup" "$folder/lumivane45.exe" "$folder/lumivane-admin.exe" "$folder/uninstall.exe"; do
    check "signature of $(basename "$file")" osslsigncode verify -CAfile "$signing_ca" -in "$file"
  done
fi
value() { sed -n "s/^$1=//p" "$ini" | tr -d '\r'; }
check "settingKey made" grep -Eq '^[0-9A-F]{64}$' <<<"$(value settingKey)"
check "server code made" grep -Eq '^[A-Z0-9]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$' <<<"$(value defaultServerAuthCode)"
check "localhost certificate signed by the installation's CA" \
  openssl verify -CAfile "$folder/VESK.crt" -verify_hostname localhost "$folder/localhost.crt.der"
check "logon start" bash -c "'$wine_run' reg query '$run_key' /v Lumivane45 | grep -qi 'lumivane45.exe'"
thumbprint=$(openssl x509 -in "$folder/VESK.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
check "the CA in the user's Root store" root_entry "$thumbprint"
# An agent the installer started would serve within seconds.
started=no
for _ in $(seq 10); do serving && { started=yes; break; }; sleep 1; done
check "no agent started with /NOSTART" test "$started" = no

# The installed agent serves with the installation's credentials, and the installed components
# pass its check: a CAPI session opens.
"$wine_run" "$folder/lumivane45.exe" NOTRAY > "$work/agent.out" &
agent=$!
answer=
for _ in $(seq 120); do
  answer=$(capi)
  [ -n "$answer" ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 1
done
check "a CAPI session of the installed agent (answer: $answer)" grep -Eq '^\|\|0\|\|[0-9]+\|\|$' <<<"$answer"
# As the uninstaller asks it first: taskkill without /F closes the agent's windows.
"$wine_run" taskkill /IM lumivane45.exe >/dev/null 2>&1 || true
for _ in $(seq 30); do kill -0 "$agent" 2>/dev/null || break; sleep 1; done
if kill -0 "$agent" 2>/dev/null; then
  check "the agent ends when its windows are closed" false
  kill "$agent" 2>/dev/null || true
else
  check "the agent ends with status 0 when its windows are closed" wait "$agent"
fi

# Installed again over it, as an update: the installation keeps its credentials and values, and
# the installer starts the agent at its end.
before=$(cat "$folder/localhost.key.der" "$folder/VESK.crt" | sha256sum)
setting_key=$(value settingKey)
install
check "update keeps the credentials" test "$before" = "$(cat "$folder/localhost.key.der" "$folder/VESK.crt" | sha256sum)"
check "update keeps settingKey" test "$setting_key" = "$(value settingKey)"
answer=
for _ in $(seq 120); do
  answer=$(capi)
  [ -n "$answer" ] && break
  sleep 1
done
check "the agent the installer started answers over HTTPS (answer: $answer)" grep -Eq '^\|\|0\|\|[0-9]+\|\|$' <<<"$answer"

# Removed: in place (_?=), so that the uninstaller ends before this script goes on.
cp "$folder/uninstall.exe" "$work/uninstall.exe"
"$wine_run" cmd /c "$(windows_path "$work/uninstall.exe") /S _?=$windows_folder"
for file in lumivane45.exe lumivane-admin.exe install.ini VESK.crt localhost.crt.der localhost.key.der; do
  check "removed $file" test ! -e "$folder/$file"
done
check "setting.ini kept" grep -q "^port=$port" "$folder/setting.ini"
check "logon start removed" bash -c "! '$wine_run' reg query '$run_key' /v Lumivane45 >/dev/null 2>&1"
check "the agent ended by the uninstaller" absent serving
check "the CA taken out of the user's Root store" absent root_entry "$thumbprint"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "installer: all checks passed"
