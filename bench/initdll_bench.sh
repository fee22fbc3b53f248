#!/usr/bin/env bash
# InitDLL and new connections, with their anchors in the same run (bench/initdll_client.py):
#   InitDLL of TPM, PKCS11 and CAPI from 1 and 8 clients on kept-alive connections, against an
#   empty request (GET /VESK) to the same agent; the folder is staged as scripts/stage.sh makes
#   it (stripped binaries, the real components and the test doubles);
#   bursts of 8 and 64 new connections at once, against the bare cpp-httplib server
#   (bench/bare_server_main.cpp) with the same certificate.
# The folder's files are left to settle (their digests are remembered only then) before the run.
#
# usage: bench/initdll_bench.sh [ROUNDS, default 40]   (BUILD_DIR: the build, default build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-40}
build=${BUILD_DIR:-$repo/build}
[ -x "$build/bench/bare_server" ] && [ -f "$build/components/VESKPkcs11ATL.dll" ] ||
  { echo "initdll_bench.sh: build first (scripts/build.sh)" >&2; exit 1; }

work=$(mktemp -d)
agent_pid=""
bare_pid=""
cleanup() {
  for pid in $agent_pid $bare_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$repo/scripts/stage.sh" --build-dir "$build" --components --fixtures "$work/agent" >/dev/null
# Every InitDLL opens a session that stays open: room for all of them.
sed -i 's/^maxSessionsPerOrigin=.*/maxSessionsPerOrigin=100000/; s/^maxSessions=.*/maxSessions=100000/' "$work/agent/install.ini"
. "$repo/bench/agent.sh"
start_agent "$work/agent" "$work" -- NOTRAY || { echo "initdll_bench.sh: the agent did not start" >&2; exit 1; }
bare_port=$(( agent_port + 7 ))
"$build/bench/bare_server" "$work/agent/localhost.crt.der" "$work/agent/localhost.key.der" "$bare_port" &
bare_pid=$!
sleep 4  # the staged files settle; the bare server starts
python3 "$repo/bench/initdll_client.py" "$agent_port" "$bare_port" "$work/agent/VESK.crt" "$rounds"
