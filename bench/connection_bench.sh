#!/usr/bin/env bash
# What held, slow and oversized connections cost the agent: how long a fresh client waits for
# its answer while 64 kept-alive connections sit idle or 16 clients dribble their headers, and
# the agent's memory before, during and after large and endless requests (with install.ini's
# default body limit). Prints Markdown tables; needs python3.
#
# usage: bench/connection_bench.sh [ROUNDS per wait, default 20]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
build=${BUILD_DIR:-$repo/build}
command -v python3 >/dev/null || { echo "connection_bench.sh: python3 is missing" >&2; exit 1; }
[ -x "$build/lumivane45" ] || { echo "connection_bench.sh: build first (scripts/build.sh)" >&2; exit 1; }

work=$(mktemp -d)
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$repo/bench/agent.sh"
"$repo/scripts/stage.sh" --build-dir "$build" "$work/agent" >/dev/null
start_agent "$work/agent" "$work" -- NOTRAY || { echo "connection_bench.sh: the agent did not start" >&2; exit 1; }
python3 "$repo/bench/connection_client.py" "$agent_port" "$work/agent/VESK.crt" "$agent_pid" "$rounds"
