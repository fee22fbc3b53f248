#!/usr/bin/env bash
# Soak test: the agent, staged with the fixture component libraries, serves many concurrent pages
# over HTTPS for a bounded time and number of requests. Every page opens a session of every kind,
# runs their methods, answers server-authentication challenges as its server would and reloads
# now and then; meanwhile the agent is asked for idle-expiry passes (SIGUSR1) and, when it runs
# with its desktop shell, its desktop session is locked and unlocked (screensaver signals on a
# private D-Bus, Qt off screen). Reports requests served, unexpected answers (must be 0), and the
# agent's memory after the warm-up and at the end (growth must stay under a bound).
#
# usage: bench/soak.sh [SECONDS] [MAX_REQUESTS]          (defaults: 60 s, 1000000)
#   SOAK_PAGES=16          concurrent pages
#   SOAK_RELOAD_EVERY=20   rounds of a page between reloads (new sessions); 0: never
#   SOAK_EXPIRY_EVERY=2    seconds between idle-expiry passes
#   SOAK_LOCK_EVERY=15     seconds between lock and unlock cycles
#   SOAK_MAX_GROWTH_KB     allowed memory growth after the warm-up (default 8192 + 4 per session;
#                          "none": shown, not judged)
#   SOAK_BUILD_DIR=DIR     build folder with the agent, lumivane-admin and the fixtures (default build);
#                          a sanitizer build (build-asan, build-tsan) works too
#   SOAK_HEADLESS=1        run the agent with NOTRAY even when it has the desktop shell
#   SOAK_KEEP=FILE         keep a copy of the agent's output there (for its sanitizer reports)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,20p' "$0"; exit 0 ;; esac
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
max_requests=${2:-1000000}
build=${SOAK_BUILD_DIR:-$repo/build}

if ! [ -x "$build/lumivane45" ] || ! [ -x "$build/lumivane-admin" ] || ! ls "$build"/tests/fixtures/*.dll >/dev/null 2>&1; then
  BUILD_DIR="$build" "$repo/scripts/build.sh"
fi

work=$(mktemp -d)
agent_pid=""
bus_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "${SOAK_KEEP:-}" ] && cp "$work/agent.out" "$SOAK_KEEP" || true
  rm -rf "$work" "$work-maker"
}
trap cleanup EXIT

. "$repo/bench/agent.sh"
# The soak pages' origin is the installation's approved site, and a run without a desktop carries
# out what would wait for the user's confirmation: no one is there to answer.
"$repo/scripts/stage.sh" --binary "$build/lumivane45" --build-dir "$build" --fixtures \
  --allow-site https://soak.example --unattended "$work/program" >/dev/null
code=$(sed -n 's/^defaultServerAuthCode=//p' "$work/program/install.ini")
# Every reload of a soak page opens new sessions, which live on (TPM sessions never expire): the
# session caps are lifted so that the soak measures the agent rather than its caps.
sed -i -e 's/^maxSessionsPerOrigin=.*/maxSessionsPerOrigin=1000000/' -e 's/^maxSessions=.*/maxSessions=1000000/' \
  "$work/program/install.ini"

echo "== building the soak client"
c++ -std=c++20 -O2 -DCPPHTTPLIB_OPENSSL_SUPPORT "$repo/bench/soak_client.cpp" -lcpp-httplib -lssl -lcrypto -pthread \
  -o "$work/soak_client"

# The desktop shell hears lock and unlock from the screensaver's signal on the session bus.
lock_options=()
mode="headless (NOTRAY): no lock and unlock cycle, the agent has no way to be locked without a desktop shell"
agent_args=(NOTRAY)
agent_env=()
if [ "${SOAK_HEADLESS:-0}" != 1 ] && [ -f "$build/lumivane45-desktop.so" ] && command -v dbus-daemon >/dev/null &&
   command -v dbus-send >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  bus_address=$(echo "$bus" | sed -n 1p)
  bus_pid=$(echo "$bus" | sed -n 2p)
  signal="dbus-send --session --type=signal /org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.ActiveChanged"
  lock_options=(--lock-command "DBUS_SESSION_BUS_ADDRESS='$bus_address' $signal boolean:true"
                --unlock-command "DBUS_SESSION_BUS_ADDRESS='$bus_address' $signal boolean:false"
                --lock-every "${SOAK_LOCK_EVERY:-15}")
  mode="desktop shell off screen, lock and unlock every ${SOAK_LOCK_EVERY:-15} s"
  agent_args=()
  agent_env=(DISPLAY=:soak QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS="$bus_address")
fi

echo "== starting the agent: $mode"
start_agent "$work/program" "$work" "${agent_env[@]}" -- "${agent_args[@]}" ||
  { echo "soak: the agent did not start" >&2; exit 1; }
port=$agent_port

echo "== ${SOAK_PAGES:-16} pages for ${seconds}s or $max_requests requests on port $port"
set +e
"$work/soak_client" --port "$port" --ca "$work/program/VESK.crt" --code "$code" --pid "$agent_pid" \
  --pages "${SOAK_PAGES:-16}" --seconds "$seconds" --max-requests "$max_requests" \
  --reload-every "${SOAK_RELOAD_EVERY:-20}" --expiry-every "${SOAK_EXPIRY_EVERY:-2}" "${lock_options[@]}" \
  > "$work/result.txt"
client_status=$?
[ -s "$work/result.txt" ] || echo "soak: the client ended with status $client_status and no result" >&2
kill -TERM "$agent_pid"
wait "$agent_pid"
agent_status=$?
agent_pid=""
set -e

value() { sed -n "s/^$1 //p" "$work/result.txt"; }
sessions=$(value sessions)
warm=$(value rss_warm_kb)
end=$(value rss_end_kb)
growth=$(( end - warm ))
allowed=${SOAK_MAX_GROWTH_KB:-$(( 8192 + 4 * sessions ))}
# A sanitizer build holds freed memory back on purpose (quarantine): its growth is shown, not judged.
if ldd "$build/lumivane45" | grep -q -E "lib[at]san"; then
  allowed="unbounded: sanitizer build"
elif [ "$allowed" = none ]; then
  allowed="unbounded: not judged"
else
  allowed="$allowed kB"
fi
reports=$(grep -c -E "runtime error|Sanitizer" "$work/agent.out" || true)

cat <<REPORT
== soak result ($mode)
requests served      $(value requests)
unexpected answers   $(value errors)
sessions opened      $sessions
challenges answered  $(value challenges)
idle-expiry passes   $(value expiry_passes)
lock/unlock cycles   $(value lock_cycles)
agent memory (RSS)   ${warm} kB after the warm-up, ${end} kB at the end (growth ${growth} kB, allowed ${allowed})
agent exit status    $agent_status
sanitizer reports    $reports
REPORT

failed=0
[ "$client_status" -eq 0 ] || { echo "soak: unexpected answers (first ones above)" >&2; failed=1; }
[ "$agent_status" -eq 0 ] || { echo "soak: the agent ended with status $agent_status" >&2; failed=1; }
case "$allowed" in
  unbounded*) ;;
  *) [ "$growth" -le "${allowed% kB}" ] || { echo "soak: memory grew by ${growth} kB" >&2; failed=1; } ;;
esac
[ "$reports" -eq 0 ] || { grep -E -A5 "runtime error|Sanitizer" "$work/agent.out" | head -40 >&2; failed=1; }
exit "$failed"
