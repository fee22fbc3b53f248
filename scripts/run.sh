#!/usr/bin/env bash
# Installs what is missing, builds, stages a program folder in build/stage and runs the agent
# in the foreground. Without a desktop session it runs headless (NOTRAY). Ctrl-C stops it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/deps.sh
scripts/build.sh
stage="$repo/build/stage"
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
