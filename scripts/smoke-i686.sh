#!/usr/bin/env bash
# Smoke runs of the 32-bit Windows program (build-win32/) on this 64-bit machine, whose kernel
# runs no 32-bit code: the i386 parts of wine run under qemu-i386 (user-mode emulation,
# registered with binfmt_misc for i386 ELF programs).
#
# Nothing 32-bit is installed system-wide: Debian's i386 wine packages (libwine, wine32 and its
# preloader) and the i386 C library are unpacked into a private root in the cache folder, which
# qemu uses as its library prefix (QEMU_LD_PREFIX). A copy of the system's 64-bit wine loader sits beside the
# 32-bit one there, so that the wine prefix of these runs is a 64-bit one whose own processes
# (services, devices, explorer) run natively, and only the programs under test, started by the
# 32-bit loader of the private root, are emulated. The system's wineserver serves both. A wine
# started any other way finds no 32-bit loader, so the x86_64 suite's prefixes stay 64-bit only.
#
# The runs:
#   1. the components test program with the fixture libraries' cases: each DLL loaded by
#      LoadLibraryW and called through the standard-call decorated names ("_Hash@8"); and the
#      device-key test program's key formats and key-store logic (OpenSSL without assembler);
#   2. lumivane45.exe serving a copy of build-win32/stage over HTTPS on the loopback, asked with
#      curl (trusting only the staged CA): a TPM session's version, the common frame's answer to
#      an unknown token byte for byte, and a CAPI session whose Hash reaches the fixture DLL's
#      standard-call export. It is then ended with the prefix's processes (wineserver -k).
#
# build-win32/ is built with scripts/build-windows.sh i686 when it is missing (and
# build-win64/lumivane-admin.exe first, which stages the 32-bit folder).
#
# Exits 0 with "smoke-i686: skipped: <why>" when this machine cannot run 32-bit programs
# (no binfmt_misc, no right to register qemu for i386 programs, packages unavailable), non-zero
# on a real failure. Each run's output is printed when it fails.
#   LUMIVANE_CACHE           the cache folder (default ~/.cache/lumivane)
#   LUMIVANE_I686_TIMEOUT    seconds allowed for one program's start and run (default 900)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${LUMIVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivane}
build=$repo/build-win32
timeout_seconds=${LUMIVANE_I686_TIMEOUT:-900}
started=$(date +%s)

skip() { echo "smoke-i686: skipped: $*"; exit 0; }
say() { echo "smoke-i686: [$(( $(date +%s) - started ))s] $*"; }
fail() { echo "smoke-i686: FAILED: $*" >&2; exit 1; }

[ -e /proc/sys/fs/binfmt_misc/status ] || skip "binfmt_misc is not mounted at /proc/sys/fs/binfmt_misc"

# ---- packages: qemu for i386 programs, the 64-bit wine ----
. "$repo/scripts/apt.sh"
install_missing smoke-i686.sh qemu-user-static wine wine64 curl python3 ||
  skip "cannot install qemu-user-static, wine, wine64, curl and python3"
qemu=$(command -v qemu-i386-static) || skip "qemu-user-static has no qemu-i386-static"
wine_version=$(dpkg-query -W -f='${Version}' libwine 2>/dev/null) || skip "libwine (amd64) is not installed"

mkdir -p "$cache"
# One run at a time: the runs share the private root and the wine prefix.
exec 7>"$cache/.i686-smoke.lock"
flock 7

# ---- the private i386 root ----
root=$cache/i386-wine-$wine_version
# What the root holds; a root of another layout is made anew.
layout="libc6 libgcc-s1 libwine wine32 wine32-preloader libz-mingw-w64, wine64 copied"
if [ "$(cat "$root/complete" 2>/dev/null)" != "$layout" ]; then
  say "making the private i386 root $root (Debian's i386 wine $wine_version, unpacked, not installed)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 || skip "cannot add the i386 architecture to dpkg's list"
    $sudo apt-get update -qq || skip "apt-get update failed"
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-i386.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  # libz-mingw-w64 carries the zlib1.dll that wine's user32 needs (the amd64 one is copied into
  # the system's wine folder when it is installed; the i386 one is placed by hand below).
  # wine32-preloader reserves the 32-bit address space before the loader runs: without it the
  # loader reserves it in a long series of mmap calls, each slow under qemu-i386, and a program
  # takes more than a minute to start instead of seconds.
  if ! (cd "$work" && apt-get download -qq "libc6:i386" "libgcc-s1:i386" "libwine:i386=$wine_version" \
          "wine32:i386=$wine_version" "wine32-preloader:i386=$wine_version" libz-mingw-w64 >"$work/download.log" 2>&1); then
    if ! apt-cache show "libwine:i386=$wine_version" >/dev/null 2>&1; then
      $sudo apt-get update -qq || true
      (cd "$work" && apt-get download -qq "libc6:i386" "libgcc-s1:i386" "libwine:i386=$wine_version" \
          "wine32:i386=$wine_version" "wine32-preloader:i386=$wine_version" libz-mingw-w64 >"$work/download.log" 2>&1) ||
        { cat "$work/download.log"; skip "Debian's i386 wine $wine_version cannot be downloaded"; }
    else
      cat "$work/download.log"
      skip "Debian's i386 wine $wine_version cannot be downloaded"
    fi
  fi
  rm -rf "$root"
  mkdir -p "$root/bin"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  [ -x "$root/usr/lib/wine/wine" ] && [ -x "$root/usr/lib/wine/wine-preloader" ] ||
    fail "wine32's 32-bit loader or its preloader is not in its package"
  cp "$root/usr/i686-w64-mingw32/lib/zlib1.dll" "$root/usr/lib/i386-linux-gnu/wine/i386-windows/"
  # The 64-bit loader beside the 32-bit one: wine finds the loader of the other width in the
  # folder of its own (the file's real path, so a copy, not a link), and the 64-bit loader finds
  # the system's 64-bit wine through the link.
  cp /usr/lib/wine/wine64 "$root/usr/lib/wine/wine64"
  mkdir -p "$root/usr/lib/x86_64-linux-gnu"
  ln -sfn /usr/lib/x86_64-linux-gnu/wine "$root/usr/lib/x86_64-linux-gnu/wine"
  # The interpreter registered for i386 programs; the name's "-binfmt-P" ending tells qemu that
  # the kernel passes the program's own argv[0] on (binfmt_misc's P flag).
  ln -sfn "$qemu" "$root/bin/qemu-i386-binfmt-P"
  echo "$layout" >"$root/complete"
  rm -rf "$work"
  trap - EXIT
fi
export QEMU_LD_PREFIX=$root

# ---- qemu for i386 programs ----
registered=""
for entry in /proc/sys/fs/binfmt_misc/*; do
  case "${entry##*/}" in register|status) continue ;; esac
  if grep -qx enabled "$entry" 2>/dev/null && grep -qi '^magic 7f454c46010101000000000000000000020003' "$entry" &&
     grep -q '^interpreter .*qemu-i386' "$entry"; then
    registered=${entry##*/}
  fi
done
if [ -z "$registered" ]; then
  [ -w /proc/sys/fs/binfmt_misc/register ] || skip "qemu is not registered for i386 programs and this user cannot register it"
  # i386 ELF executables and shared objects; F: the interpreter is opened now, so it works in any
  # mount namespace; P: argv[0] is kept.
  printf '%s' ':lumivane-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$root/bin/qemu-i386-binfmt-P"':POF' \
    >/proc/sys/fs/binfmt_misc/register 2>/dev/null || skip "cannot register qemu for i386 programs with binfmt_misc"
  registered=lumivane-i386
  say "registered $root/bin/qemu-i386-binfmt-P for i386 programs (binfmt_misc entry lumivane-i386)"
fi
"$root/usr/lib/wine/wine" --version >/dev/null 2>&1 || fail "the 32-bit wine loader does not start under qemu (binfmt_misc entry $registered)"

# ---- the wine prefix ----
export WINEPREFIX=$cache/wow64-i686-prefix-$wine_version
export WINEDEBUG=-all
# No offer to install Mono or Gecko in a new prefix.
export WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY
wine32=$root/usr/lib/wine/wine
log=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-i686-smoke.XXXXXX")
agent=""
cleanup() {
  [ -z "$agent" ] || kill -KILL "$agent" 2>/dev/null || true
  # Ends this prefix's wine server and every process of the prefix, all started by this run.
  wineserver -k 2>/dev/null || true
  rm -rf "$log"
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/complete" ]; then
  say "making the wine prefix $WINEPREFIX (its 32-bit part runs under qemu)"
  rm -rf "$WINEPREFIX"
  timeout "$timeout_seconds" "$root/usr/lib/wine/wine64" wineboot --init >"$log/wineboot.log" 2>&1 ||
    { cat "$log/wineboot.log"; fail "wineboot could not make the prefix"; }
  wineserver -w
  [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] ||
    { cat "$log/wineboot.log"; fail "the prefix has no 32-bit system folder (the 32-bit set-up did not run)"; }
  cp "$root/usr/i686-w64-mingw32/lib/zlib1.dll" "$WINEPREFIX/drive_c/windows/syswow64/"
  touch "$WINEPREFIX/complete"
fi

# ---- the 32-bit build ----
if [ ! -f "$build/test_windows_components.exe" ] || [ ! -f "$build/test_windows_tpm.exe" ] ||
   [ ! -f "$build/stage/lumivane45.exe" ]; then
  if [ ! -f "$repo/build-win64/lumivane-admin.exe" ]; then
    say "building build-win64/lumivane-admin.exe (it stages the 32-bit folder)"
    status=0
    LUMIVANE_WIN_TARGETS=lumivane-admin "$repo/scripts/build-windows.sh" x86_64 -DLUMIVANE_WERROR=ON || status=$?
    [ "$status" -ne 3 ] || skip "the Windows toolchain, OpenSSL or httplib.h cannot be made here"
    [ "$status" -eq 0 ] || fail "the x86_64 build of lumivane-admin.exe failed"
  fi
  say "building build-win32/"
  status=0
  "$repo/scripts/build-windows.sh" i686 -DLUMIVANE_WERROR=ON || status=$?
  [ "$status" -ne 3 ] || skip "the Windows toolchain, OpenSSL or httplib.h cannot be made here"
  [ "$status" -eq 0 ] || fail "the i686 build failed"
fi

# The PE header's machine field: 014c is i386.
pe_machine() {
  local offset
  offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' '
}
for program in "$build/test_windows_components.exe" "$build/test_windows_tpm.exe" "$build/stage/lumivane45.exe"; do
  [ "$(pe_machine "$program")" = 014c ] || fail "$program is not a 32-bit (i386) program"
done
# The 32-bit programs large-address-aware, with their manifest and version resource.
"$repo/tests/packaging/windows_program_headers_test.sh" i686-w64-mingw32-objdump "$build/lumivane45.exe" \
  "$build/desktop/lumivane45.exe" "$build/lumivane-admin.exe" || fail "the 32-bit programs' headers"

# A 32-bit test program of build-win32/ with a gtest filter; its output is printed when it fails.
run_tests() {
  local program=$1 filter=$2 status=0
  (cd "$build" && timeout "$timeout_seconds" "$wine32" "./$program" --gtest_filter="$filter" \
     >"$log/$program.out" 2>"$log/$program.err") || status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \] [1-9]' "$log/$program.out"; then
    cat "$log/$program.out" "$log/$program.err"
    fail "$program ended with status $status"
  fi
  say "$(grep '^\[  PASSED  \]' "$log/$program.out")"
}

# ---- 1. fixture DLLs through decorated names, and the device-key logic on 32 bits ----
say "test_windows_components.exe (32-bit) with the fixture libraries' cases"
run_tests test_windows_components.exe 'WindowsLibraryLoadTest.*:Cases/WindowsBadLibraryTest.*'
say "test_windows_tpm.exe (32-bit): key formats and the key-store logic over OpenSSL without assembler"
run_tests test_windows_tpm.exe 'PublicKeyBlob.*:SystemKeyStore.*:EcdsaSignatureDer.*:P256PublicKeyText.*'

# ---- 2. the agent over HTTPS ----
work=$log/agent
cp -a "$build/stage" "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Agent]\nport=%s\n' "$port" >"$work/setting.ini"
say "lumivane45.exe (32-bit) serving a copy of build-win32/stage on port $port"
(cd "$work" && exec env LUMIVANE_SHUTDOWN_GRACE_MS=0 LUMIVANE_FIXTURE_LOG="$log/calls.log" LUMIVANE_FIXTURE_RESULT=17 \
   "$wine32" ./lumivane45.exe NOTRAY >"$log/agent.out" 2>"$log/agent.err") &
agent=$!
deadline=$(( $(date +%s) + timeout_seconds ))
until grep -q "serving https://localhost:$port/" "$log/agent.out"; do
  kill -0 "$agent" 2>/dev/null || { cat "$log/agent.out" "$log/agent.err"; fail "the agent ended before serving"; }
  [ "$(date +%s)" -lt "$deadline" ] || { cat "$log/agent.out" "$log/agent.err"; fail "the agent did not serve in $timeout_seconds seconds"; }
  sleep 1
done
say "serving; $(ls "/proc/$agent/task" 2>/dev/null | wc -l) threads in the emulated process"

# ask QUERY: the body of the answer to GET /VESK?QUERY, which must be 200.
ask() {
  local code
  code=$(curl -sS --noproxy '*' --max-time 120 --cacert "$work/VESK.crt" -o "$log/answer" -w '%{http_code}' \
    "https://localhost:$port/VESK?$1") || { cat "$log/agent.out" "$log/agent.err"; fail "no answer to /VESK?$1"; }
  [ "$code" = 200 ] || fail "/VESK?$1 answered with status $code"
  cat "$log/answer"
}
# expect QUERY ANSWER: the answer is ANSWER byte for byte.
expect() {
  local answer
  answer=$(ask "$1"; echo .)
  answer=${answer%.}
  [ "$answer" = "$2" ] || fail "/VESK?$1 answered '$answer', not '$2'"
}
session() {  # session KIND: the token of an InitDLL answer "||0||token||"
  local answer
  answer=$(ask "InitDLL=$1")
  [[ $answer =~ ^\|\|0\|\|([0-9]+)\|\|$ ]] || fail "InitDLL=$1 answered '$answer'"
  echo "${BASH_REMATCH[1]}"
}
tpm=$(session TPM)
expect "DLLToken=$tpm&ExecMethod=GetVersion" "||0||1.0.0.1||"
expect "DLLToken=12345&ExecMethod=GetVersion" "||-1||沒有找到指定的 DllToken, 無法執行||"
capi=$(session CAPI)
expect "DLLToken=$capi&ExecMethod=Hash&Param1=abc&Param2=5" '||0||Hash("abc", 5)||'
grep -qF 'Hash("abc", 5)' "$log/calls.log" || fail "the fixture library logged no Hash call: $(cat "$log/calls.log" 2>/dev/null)"
say "answered: a TPM session, an unknown token, a CAPI session's Hash through the DLL's _Hash@8"

# Ended with its prefix's processes (TerminateProcess, as the x86_64 end-to-end tests end it).
# Not by Ctrl+C: wine's 32-bit signal path under qemu-i386 dies in the unix side ("stack
# smashing detected" in the i386 C library) when SIGINT arrives; the stop by Ctrl+C is proven
# under wine64 (windows_console_stop).
wineserver -k 2>/dev/null || true
for _ in $(seq 60); do
  kill -0 "$agent" 2>/dev/null || break
  sleep 1
done
kill -0 "$agent" 2>/dev/null && fail "the agent did not end within 60 seconds of wineserver -k"
wait "$agent" || true
agent=""
echo "smoke-i686: passed in $(( $(date +%s) - started )) seconds"
