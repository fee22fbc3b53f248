#!/usr/bin/env bash
# Cost of the component file check: InitDLL on a program folder whose listed files total
# SIZE_MB (default 48) against `openssl dgst -sha256` of the same files, in the same run.
# The goal is InitDLL <= 1.25 x openssl, what a check that reads and hashes every listed file
# costs. The agent hashes a listed file again only when it changed (and while its stamps are
# less than 3 seconds old), so once the folder has settled InitDLL is far below. Prints the
# medians and the ratio; exits 1 when the goal is missed.
#
# usage: bench/initdll_verify.sh [--build-dir DIR] [--rounds N] [--size-mb MB]
# InitDLL=TPM is used: it runs the full check but loads no library, so the figure is the check
# plus one HTTPS request (new TLS connection from curl), against one openssl process.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
rounds=15
size_mb=48
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --size-mb) size_mb=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "initdll_verify.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

root=$(mktemp -d)
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
. "$repo/bench/agent.sh"
"$repo/scripts/stage.sh" --build-dir "$build_dir" --binary "$build_dir/lumivane45" "$root/program" >/dev/null
program="$root/program"
maker="$root/program-maker"

# Four component libraries of equal size (random bytes: the check only reads them), signed and listed.
each_kb=$(( size_mb * 1024 / 4 ))
files=()
for name in VESKCapiATL VESKPkcs11ATL VESKCARD VESKATM; do
  head -c "$(( each_kb * 1024 ))" /dev/urandom > "$program/$name.dll"
  files+=("$program/$name.dll")
done
"$build_dir/lumivane-admin" sign-component --key "$maker/codesign.key.pem" --cert "$maker/codesign.crt.pem" "${files[@]}" >/dev/null
"$build_dir/lumivane-admin" sign-list --key "$maker/maker.key.pem" "$program" >/dev/null
listed=("${files[@]}" "$program/lumivane45")
total=$(cat "${listed[@]}" | wc -c)

start_agent "$program" "$root" -- NOTRAY || { echo "initdll_verify.sh: the agent did not start" >&2; exit 1; }
served=$agent_port

initdll() {
  curl -sS --cacert "$program/VESK.crt" "https://localhost:$served/VESK?InitDLL=TPM"
}
now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

answer=$(initdll)
case "$answer" in "||0||"*) ;; *) echo "initdll_verify.sh: InitDLL answered $answer" >&2; exit 1 ;; esac
openssl dgst -sha256 "${listed[@]}" >/dev/null  # both start from a warm page cache

: > "$root/initdll.us"
: > "$root/openssl.us"
for _ in $(seq 1 "$rounds"); do
  t0=$(now_us); initdll >/dev/null; t1=$(now_us)
  openssl dgst -sha256 "${listed[@]}" >/dev/null; t2=$(now_us)
  echo $(( t1 - t0 )) >> "$root/initdll.us"
  echo $(( t2 - t1 )) >> "$root/openssl.us"
done

init_ms=$(median < "$root/initdll.us")
dgst_ms=$(median < "$root/openssl.us")
ratio=$(awk -v a="$init_ms" -v b="$dgst_ms" 'BEGIN {printf "%.2f", a / b}')
printf 'listed files: %d bytes (%.1f MB) in %d files, %d rounds\n' "$total" "$(awk -v t="$total" 'BEGIN {print t / 1048576}')" "${#listed[@]}" "$rounds"
printf 'InitDLL (check + HTTPS request): median %.1f ms\n' "$(awk -v v="$init_ms" 'BEGIN {print v / 1000}')"
printf 'openssl dgst -sha256:            median %.1f ms\n' "$(awk -v v="$dgst_ms" 'BEGIN {print v / 1000}')"
echo "ratio: $ratio (goal <= 1.25)"
awk -v r="$ratio" 'BEGIN {exit !(r <= 1.25)}'
