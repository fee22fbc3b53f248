#!/usr/bin/env bash
# Start-up to the first answer: the time from starting the program to the first HTTPS answer of
# GET /VESK, for the bare cpp-httplib server (bench/bare_server, same certificate), the agent
# headless (NOTRAY) and, when the build has the desktop shell, the agent on a desktop (Qt's
# offscreen platform, a private D-Bus session). Every start is a new process on a new port; the
# client tries to connect every millisecond and times nothing of its own start. Prints a Markdown
# table of medians and the agent/bare ratio.
#
# usage: bench/startup_bench.sh [ROUNDS, default 20]      (BUILD_DIR: the build, default build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
build=${BUILD_DIR:-$repo/build}
[ -x "$build/bench/bare_server" ] || { echo "startup_bench.sh: build first (scripts/build.sh)" >&2; exit 1; }

work=$(mktemp -d)
bus_pid=""
cleanup() { [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true; rm -rf "$work" "$work-debug" "$work-maker"; }
trap cleanup EXIT
"$repo/scripts/stage.sh" --build-dir "$build" "$work/agent" >/dev/null
mkdir -p -m 0700 "$work/home" "$work/tmp" "$work/run"
desktop=0
if [ -f "$work/agent/lumivane45-desktop.so" ] && command -v dbus-daemon >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  bus_address=$(echo "$bus" | sed -n 1p)
  bus_pid=$(echo "$bus" | sed -n 2p)
  desktop=1
fi

python3 - "$build/bench/bare_server" "$work" "$rounds" "$desktop" "${bus_address:-}" <<'PY'
import os, random, signal, socket, ssl, statistics, subprocess, sys, time

bare, work, rounds, desktop, bus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == '1', sys.argv[5]
agent = os.path.join(work, 'agent')
context = ssl.create_default_context(cafile=os.path.join(agent, 'VESK.crt'))
base_env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': os.path.join(work, 'home'),
            'TMPDIR': os.path.join(work, 'tmp') + '/', 'XDG_RUNTIME_DIR': os.path.join(work, 'run'),
            'LUMIVANE_SHUTDOWN_GRACE_MS': '0'}

def free_port():
    # Below the ephemeral range; the agent tries its port and the next two.
    while True:
        port = random.randrange(10000, 30000)
        try:
            for p in range(port, port + 3):
                with socket.socket() as s:
                    s.bind(('127.0.0.1', p))
            return port
        except OSError:
            continue

def first_answer(port, limit=20.0):
    """Seconds until GET /VESK on PORT is answered over HTTPS (None after LIMIT)."""
    start = time.perf_counter()
    while time.perf_counter() - start < limit:
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1) as raw:
                with context.wrap_socket(raw, server_hostname='localhost') as tls:
                    tls.sendall(b'GET /VESK HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
                    if tls.recv(64).startswith(b'HTTP/1.1 200'):
                        return time.perf_counter() - start
        except OSError:
            time.sleep(0.001)
    return None

def one_start(kind):
    port = free_port()
    env = dict(base_env)
    if kind == 'bare':
        argv = [bare, os.path.join(agent, 'localhost.crt.der'), os.path.join(agent, 'localhost.key.der'), str(port)]
    else:
        with open(os.path.join(agent, 'setting.ini'), 'w') as f:
            f.write('[Agent]\nport=%d\n' % port)
        argv = [os.path.join(agent, 'lumivane45')]
        if kind == 'headless':
            argv.append('NOTRAY')
        else:
            env.update({'DISPLAY': ':bench', 'QT_QPA_PLATFORM': 'offscreen', 'DBUS_SESSION_BUS_ADDRESS': bus})
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        seconds = first_answer(port)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait()
    if seconds is None:
        sys.exit('startup_bench.sh: %s did not answer' % kind)
    return seconds

kinds = ['bare', 'headless'] + (['desktop'] if desktop else [])
for kind in kinds:
    one_start(kind)  # warm the page cache
times = {kind: [] for kind in kinds}
for _ in range(rounds):
    for kind in kinds:  # interleaved, so that the machine's state is shared
        times[kind].append(one_start(kind))
bare_median = statistics.median(times['bare'])
names = {'bare': 'bare cpp-httplib server', 'headless': 'agent, headless (NOTRAY)', 'desktop': 'agent with the desktop shell'}
print('| start | first answer (median) | p90 | /bare | rounds |')
print('|---|---|---|---|---|')
for kind in kinds:
    values = sorted(times[kind])
    median = statistics.median(values)
    print('| %s | %.1f ms | %.1f ms | %.2f | %d |' % (names[kind], median * 1000, values[int(len(values) * 0.9) - 1] * 1000,
                                                 median / bare_median, rounds))
PY
