#!/usr/bin/env bash
# Requests per second and latency of the agent answering GetVersion on an open TPM session,
# side by side with a bare cpp-httplib SSLServer (same certificate, same library settings, same
# answer body), at 1, 8 and 64 connections. Prints a Markdown table.
#
# usage: bench/http_bench.sh [SECONDS per run, default 10]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
build=${BUILD_DIR:-$repo/build}
command -v wrk >/dev/null || { echo "http_bench.sh: wrk is missing (scripts/deps.sh installs it)" >&2; exit 1; }
[ -x "$build/bench/bare_server" ] || { echo "http_bench.sh: build first (scripts/build.sh)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

. "$repo/bench/agent.sh"
"$repo/scripts/stage.sh" --build-dir "$build" "$work/agent" >/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bare_port=$(free_port)
"$build/bench/bare_server" "$work/agent/localhost.crt.der" "$work/agent/localhost.key.der" "$bare_port" &
pids+=($!)
started=0
start_agent "$work/agent" "$work" -- NOTRAY && started=1
pids+=("$agent_pid")
[ "$started" = 1 ] || { echo "http_bench.sh: the agent did not start" >&2; exit 1; }
ca="$work/agent/VESK.crt"
token=$(curl -s --cacert "$ca" "https://localhost:$agent_port/VESK?InitDLL=TPM" | cut -d'|' -f5)
[ -n "$token" ] || { echo "http_bench.sh: no TPM session" >&2; exit 1; }

run() {  # run URL CONNECTIONS -> "rps p50 p99"
  wrk -t "$(( $2 < 2 ? 1 : 2 ))" -c "$2" -d "${seconds}s" --latency "$1" 2>/dev/null | awk '
    /Requests\/sec/ {rps=$2}
    $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    END {print rps, p50, p99}'
}
echo "| connections | agent req/s | agent p50 | agent p99 | bare req/s | bare p50 | bare p99 | agent/bare |"
echo "|---|---|---|---|---|---|---|---|"
for c in 1 8 64; do
  read -r a50rps a50 a99 < <(run "https://localhost:$agent_port/VESK?DLLToken=$token&ExecMethod=GetVersion" "$c")
  read -r b50rps b50 b99 < <(run "https://localhost:$bare_port/VESK" "$c")
  ratio=$(awk -v a="$a50rps" -v b="$b50rps" 'BEGIN { if (b > 0) printf "%.0f%%", 100*a/b; else print "-" }')
  echo "| $c | $a50rps | $a50 | $a99 | $b50rps | $b50 | $b99 | $ratio |"
done
