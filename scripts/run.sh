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
exec "$stage/lumivane45" "${args[@]}"
