#!/usr/bin/env bash
# The Windows agent's stop request under wine: a copy of the staged folder is started with
# NOTRAY on a free port; once it serves, SIGINT to the wine process reaches it as a console
# Ctrl+C event, and it must end by itself with status 0 (the stop a console control event asks
# for), not be killed.
#   console_stop.sh STAGE_FOLDER
set -euo pipefail
stage=$1
repo=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-stop.XXXXXX")
agent=""
cleanup() {
  [ -z "$agent" ] || kill -KILL "$agent" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -a "$stage" "$work/program"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Agent]\nport=%s\n' "$port" > "$work/program/setting.ini"

cd "$work/program"
LUMIVANE_SHUTDOWN_GRACE_MS=0 "$repo/scripts/wine-run.sh" ./lumivane45.exe NOTRAY > "$work/out" &
agent=$!

for _ in $(seq 600); do
  grep -q "serving https://localhost:" "$work/out" && break
  kill -0 "$agent" 2>/dev/null || { echo "the agent ended before serving:"; cat "$work/out"; exit 1; }
  sleep 0.1
done
grep -q "serving https://localhost:" "$work/out" || { echo "the agent did not serve in 60 seconds"; exit 1; }

kill -INT "$agent"
for _ in $(seq 200); do
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$agent" 2>/dev/null; then
  echo "the agent did not stop within 20 seconds of Ctrl+C"
  exit 1
fi
status=0
wait "$agent" || status=$?
agent=""
[ "$status" -eq 0 ] || { echo "the agent ended with status $status after Ctrl+C"; exit 1; }
echo "stopped with status 0"
