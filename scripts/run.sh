#!/usr/bin/env bash
# Installs what is missing, builds what running needs (not the test suite), stages a program
# folder in build/stage and runs the agent in the foreground. Without a desktop session it runs
# headless (NOTRAY). Ctrl-C stops it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/deps.sh
stage="$repo/build/stage"
# One copy runs per logon session, and a second start ends at once without a word: say so here.
# The lock is the agent's: in $XDG_RUNTIME_DIR, else in $TMPDIR (else /tmp).
lock_dir=${XDG_RUNTIME_DIR:-}
[ -n "$lock_dir" ] && [ -d "$lock_dir" ] || lock_dir=${TMPDIR:-/tmp}
session=${XDG_SESSION_ID:-}
lock="${lock_dir%/}/lumivane45.$(id -u)${session:+.${session//[^[:alnum:]]/_}}.lock"
if [ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null; then
  first=$(sed -n '/^\[Agent\]/,/^\[/s/^[[:space:]]*port[[:space:]]*=[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$stage/setting.ini" 2>/dev/null | head -n 1)
  first=${first:-46100}
  # This stage's copy answers with the stage's certificate; a copy of another folder only unchecked.
  answering() {
    for port in "$first" $((first + 1)) $((first + 2)); do
      if [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "$@" "https://localhost:$port/VESK" || true)" = 200 ]; then
        echo "$port"
        return
      fi
    done
  }
  serving=$(answering --cacert "$stage/VESK.crt")
  [ -n "$serving" ] || serving=$(answering --insecure)
  if [ -n "$serving" ]; then
    echo "run.sh: another copy of the agent already runs in this session and serves https://localhost:$serving/ (stop it first; its lock is $lock)" >&2
  else
    echo "run.sh: another copy of the agent already runs in this session (its lock is $lock), though none answers on ports $first-$((first + 2)); stop it first" >&2
  fi
  exit 1
fi
# Only what running needs: the agent, the admin tool and the test component libraries (the test
# suite is scripts/test.sh's).
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$repo/build" -j"$(nproc)" --target lumivane45 lumivane-admin lumivane_fixtures
if [ ! -f "$stage/install.ini" ]; then
  scripts/stage.sh --fixtures "$stage" 2>/dev/null || scripts/stage.sh "$stage"
else
  install -m 0755 build/lumivane45 "$stage/lumivane45"
  # The signed component list names the agent too: list the new build with the stage's maker key.
  build/lumivane-admin sign-list --key "$stage-maker/maker.key.pem" "$stage" >/dev/null
fi
args=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then args+=(NOTRAY); fi
echo "Trust the agent's certificate in curl with: --cacert $stage/VESK.crt"
# Chromium and Chrome take extra trust anchors from ~/.pki/nssdb: offer to import this stage's CA
# there, unless it is already in it.
if [ -x /usr/bin/certutil ]; then
  trust_chromium=(build/lumivane-admin trust-chromium --folder "$stage")
  stage_ca=$(grep -v -- ----- "$stage/VESK.crt" | tr -d '\n')
  trusted=$(/usr/bin/certutil -L -d "sql:$HOME/.pki/nssdb" -n VESK_SSLCA -a 2>/dev/null | grep -v -- ----- | tr -d '\r\n' || true)
  if [[ "$trusted" != *"$stage_ca"* ]]; then
    answer=n
    if [ -t 0 ]; then read -r -p "Make Chromium trust the agent (import its CA into ~/.pki/nssdb)? [y/N] " answer || true; fi
    case "$answer" in
      [yY]*) "${trust_chromium[@]}" || echo "run.sh: Chromium will not trust the agent yet" >&2 ;;
      *) echo "Trust the agent's certificate in Chromium with: ${trust_chromium[*]}" ;;
    esac
  fi
fi
exec "$stage/lumivane45" "${args[@]}"
