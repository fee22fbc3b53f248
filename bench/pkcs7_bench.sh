#!/usr/bin/env bash
# A PKCS#7 signature through the agent and its PKCS11 component against openssl cms -sign, in one
# run: a SoftHSM2 token made for the run (scripts/software-token.sh, its key also kept as a PEM
# file), the agent staged with the real component, and for 1 KB and 10 MB of text
#   agent:   InitDLL=PKCS11, Login, SelectCert, SignPKCS7, GetPKCS7Data over one kept-alive HTTPS
#            connection, each command a POST with a text/plain body as a page sends it (a form
#            body is limited to 8 KB by the HTTP library), the whole round timed;
#   openssl: openssl cms -sign -nodetach -binary of the same text with the same key from the PEM
#            file, the whole process timed.
# Both make a CMS SignedData with SHA-256 that holds the text and the signer's certificate; the
# agent's is checked once with openssl cms -verify. Prints a Markdown table of medians, with each
# request of the agent's round on its own, then the agent's memory around three 10 MB signatures
# and after their sessions ended.
#
# usage: bench/pkcs7_bench.sh [ROUNDS, default 10]      (BUILD_DIR: the build, default build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
build=${BUILD_DIR:-$repo/build}
[ -f "$build/components/VESKPkcs11ATL.dll" ] || { echo "pkcs7_bench.sh: no PKCS11 component in $build/components (build first)" >&2; exit 1; }
module=$("$repo/scripts/software-token.sh" --module)

work=$(mktemp -d)
agent_pid=""
cleanup() { if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi; rm -rf "$work"; }
trap cleanup EXIT

pin=123456
"$repo/scripts/software-token.sh" --dir "$work/token" --pin "$pin" --keep-key >/dev/null
"$repo/scripts/stage.sh" --build-dir "$build" --components --fixtures --pkcs11-module "$module" "$work/agent" >/dev/null
. "$repo/bench/agent.sh"
start_agent "$work/agent" "$work" SOFTHSM2_CONF="$work/token/softhsm2.conf" -- NOTRAY ||
  { echo "pkcs7_bench.sh: the agent did not start" >&2; exit 1; }

# Text of hex digits: the same bytes as UTF-8 and as a form value.
openssl rand -hex 512 | tr -d '\n' > "$work/1KB.txt"
openssl rand -hex $((5 * 1024 * 1024)) | tr -d '\n' > "$work/10MB.txt"

AGENT_PID=$agent_pid python3 - "$agent_port" "$work" "$pin" "$rounds" <<'PY'
import http.client, ssl, statistics, subprocess, sys, time, urllib.parse, base64, os

port, work, pin, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.create_default_context(cafile=os.path.join(work, 'agent', 'VESK.crt'))
connection = http.client.HTTPSConnection('localhost', port, context=context)

def command(params):
    body = urllib.parse.urlencode(params)
    connection.request('POST', '/VESK', body.encode('utf-8'), {'Content-Type': 'text/plain;charset=UTF-8'})
    response = connection.getresponse()
    text = response.read().decode('utf-8')
    if response.status != 200 or not text.startswith('||0||'):
        sys.exit('pkcs7_bench.sh: %s answered %s' % (params[-1], text[:200]))
    return text[5:-2]

def expect_zero(params):
    value = command(params)
    if value != '0':
        sys.exit('pkcs7_bench.sh: %s answered %s' % (params, value))

STEPS = ('InitDLL', 'Login', 'SelectCert', 'SignPKCS7', 'GetPKCS7Data')

def agent_round(text):
    """InitDLL, Login, SelectCert, SignPKCS7, GetPKCS7Data: the seconds of each, and the signature."""
    times = []
    clock = time.perf_counter()
    def lap():
        nonlocal clock
        now = time.perf_counter()
        times.append(now - clock)
        clock = now
    token = command([('InitDLL', 'PKCS11')])
    lap()
    run = lambda method, *params: [('DLLToken', token), ('ExecMethod', method)] + \
        [('Param%d' % (i + 1), p) for i, p in enumerate(params)]
    expect_zero(run('Login', pin, ''))
    lap()
    expect_zero(run('SelectCert', '0'))
    lap()
    expect_zero(run('SignPKCS7', text))
    lap()
    signature = command(run('GetPKCS7Data'))
    lap()
    return times, signature

def openssl_round(path):
    start = time.perf_counter()
    subprocess.run(['openssl', 'cms', '-sign', '-nodetach', '-binary', '-md', 'sha256', '-in', path,
                    '-signer', os.path.join(work, 'token', 'signer.crt.pem'),
                    '-inkey', os.path.join(work, 'token', 'signer.key.pem'), '-outform', 'DER',
                    '-out', os.path.join(work, 'openssl.der')], check=True)
    return time.perf_counter() - start

def ms(seconds):
    return '%.1f ms' % (seconds * 1000) if seconds < 1 else '%.2f s' % seconds

print('| text | agent round trip | ' + ' | '.join(STEPS) + ' | openssl cms -sign | agent/openssl | rounds |')
print('|---' * (len(STEPS) + 5) + '|')
for name in ('1KB', '10MB'):
    path = os.path.join(work, name + '.txt')
    with open(path) as f:
        text = f.read()
    seconds, signature = agent_round(text)   # warm-up, and the check that it is a real signature
    der = os.path.join(work, 'agent.der')
    with open(der, 'wb') as f:
        f.write(base64.b64decode(signature, validate=True))
    subprocess.run(['openssl', 'cms', '-verify', '-inform', 'DER', '-in', der, '-CAfile',
                    os.path.join(work, 'token', 'test-ca.crt.pem'), '-out', os.path.join(work, 'content')],
                   check=True, stderr=subprocess.DEVNULL)
    with open(os.path.join(work, 'content')) as f:
        if f.read() != text:
            sys.exit('pkcs7_bench.sh: the agent signed other content')
    openssl_round(path)
    count = rounds if name == '1KB' else max(3, rounds // 3)
    rounds_taken = [agent_round(text)[0] for _ in range(count)]
    agent = statistics.median(sum(r) for r in rounds_taken)
    steps = [statistics.median(r[i] for r in rounds_taken) for i in range(len(STEPS))]
    reference = statistics.median(openssl_round(path) for _ in range(count))
    print('| %s | %s | %s | %s | %.2f | %d |' % (name.replace('KB', ' KB').replace('MB', ' MB'), ms(agent),
                                                 ' | '.join(ms(t) for t in steps), ms(reference), agent / reference, count))

# Memory: the agent's resident size before three more 10 MB rounds (each a session of its own),
# its peak during them (VmHWM, reset first), and its resident size once those sessions have ended:
# 64 new TPM sessions of the same local owner push them out of the table (its cap per owner).
def status(field):
    with open('/proc/%d/status' % agent_pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 1024
    return 0.0

agent_pid = int(os.environ['AGENT_PID'])
with open(os.path.join(work, '10MB.txt')) as f:
    text = f.read()
before = status('VmRSS')
with open('/proc/%d/clear_refs' % agent_pid, 'w') as f:
    f.write('5')
for _ in range(3):
    agent_round(text)
peak = status('VmHWM')
during = status('VmRSS')
for _ in range(64):
    command([('InitDLL', 'TPM')])
after = status('VmRSS')
print()
print('| memory, 10 MB signatures | RSS before | peak (VmHWM) | RSS with the sessions open | RSS after they ended |')
print('|---|---|---|---|---|')
print('| PKCS11, 3 sessions | %.1f MB | %.1f MB | %.1f MB | %.1f MB |' % (before, peak, during, after))
PY
