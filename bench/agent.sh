# Sourced by the benchmark scripts.
#
# start_agent PROGRAM WORK [VARIABLE=VALUE...] [-- ARGUMENT...]: gives PROGRAM/setting.ini a first
# port, starts PROGRAM/lumivane45 in the background with HOME, TMPDIR and XDG_RUNTIME_DIR in WORK
# (made private) and the variables given, its output in WORK/agent.out, and waits until it
# serves. Sets agent_pid and agent_port. When the agent ends or does not serve within a minute,
# shows its output and returns 1 (agent_pid stays set, for the caller's clean-up).
start_agent() {
  local program=$1 work=$2
  shift 2
  local environment=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do environment+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  mkdir -p -m 0700 "$work/home" "$work/tmp" "$work/run"
  printf '[Agent]\nport=%d\n' "$(( 20000 + RANDOM % 30000 ))" > "$program/setting.ini"
  env HOME="$work/home" TMPDIR="$work/tmp/" XDG_RUNTIME_DIR="$work/run" "${environment[@]}" \
    "$program/lumivane45" "$@" > "$work/agent.out" 2>&1 &
  agent_pid=$!
  agent_port=""
  for _ in $(seq 600); do
    agent_port=$(sed -n 's|.*serving https://localhost:\([0-9]*\)/.*|\1|p' "$work/agent.out" | head -1)
    [ -n "$agent_port" ] && return 0
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/agent.out" >&2
  return 1
}
