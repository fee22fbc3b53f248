#!/usr/bin/env bash
# Installs what is missing, builds what running needs (not the test suite), stages a program
# folder in build/stage and runs the agent in the foreground. Without a desktop session it runs
# headless (NOTRAY). Ctrl-C stops it.
#
# The program folder gets the project's real component libraries (build/components), and the
# test doubles for the kinds that have none. For the PKCS11 component it offers a ready software
# token (scripts/software-token.sh: SoftHSM2 in ${XDG_DATA_HOME:-~/.local/share}/lumivane/softhsm,
# PIN 123456); LUMIVANE_SOFTWARE_TOKEN=1 makes it without asking, =0 never. While install.ini's
# [PKCS11Component] module= is SoftHSM2's module, the agent is started with SOFTHSM2_CONF set to
# that token's configuration.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/deps.sh --run
stage="$repo/build/stage"
# One copy runs per logon session, and a second start ends at once: say so here, with the port
# the running copy serves. The lock is the agent's: in $XDG_RUNTIME_DIR when that is a private
# folder of the user (not a link, owned by the user, not writable by others), else in
# ${XDG_CACHE_HOME:-~/.cache}/lumivane.
private_folder() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = "$(id -u)" ] && [ -z "$(find "$1" -maxdepth 0 -perm /022)" ]
}
lock_dir=${XDG_RUNTIME_DIR:-}
if [ "${lock_dir#/}" = "$lock_dir" ] || ! private_folder "$lock_dir"; then
  cache_home=${XDG_CACHE_HOME:-}
  [ "${cache_home#/}" != "$cache_home" ] || cache_home=$HOME/.cache
  lock_dir=$cache_home/lumivane
fi
session=${XDG_SESSION_ID:-}
lock="${lock_dir%/}/lumivane45.$(id -u)${session:+.${session//[^[:alnum:]]/_}}.lock"
if [ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null; then
  first=$(sed -n '/^\[Agent\]/,/^\[/s/^[[:space:]]*port[[:space:]]*=[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$stage/setting.ini" 2>/dev/null | head -n 1)
  first=${first:-46100}
  # This stage's copy answers with the stage's certificate; a copy of another folder only unchecked.
  answering() {
    for port in "$first" $((first + 1)) $((first + 2)); do
      if [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "$@" "https://localhost:$port/VESK" || true)" = 200 ]; then
        echo "$port"
        return
      fi
    done
  }
  serving=$(answering --cacert "$stage/VESK.crt")
  [ -n "$serving" ] || serving=$(answering --insecure)
  if [ -n "$serving" ]; then
    echo "run.sh: another copy of the agent already runs in this session and serves https://localhost:$serving/ (stop it first; its lock is $lock)" >&2
  else
    echo "run.sh: another copy of the agent already runs in this session (its lock is $lock), though none answers on ports $first-$((first + 2)); stop it first" >&2
  fi
  exit 1
fi
# Only what running needs: the agent, the admin tool, the component libraries and their test
# doubles (the test suite is scripts/test.sh's).
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$repo/build" -j"$(nproc)" --target lumivane45 lumivane-admin lumivane_fixtures \
  lumivane_pkcs11_component lumivane_capi_component
shopt -s nullglob
components=(build/components/*.dll)
shopt -u nullglob

# The software token for the PKCS11 component, when SoftHSM2 is there and the component is built.
token_dir="${XDG_DATA_HOME:-$HOME/.local/share}/lumivane/softhsm"
softhsm_module=$(scripts/software-token.sh --module 2>/dev/null || true)
if [ -n "$softhsm_module" ] && [ ${#components[@]} -gt 0 ] && [ ! -f "$token_dir/signer.crt.pem" ]; then
  answer=${LUMIVANE_SOFTWARE_TOKEN:-}
  if [ -z "$answer" ]; then
    answer=y
    if [ -t 0 ]; then
      read -r -p "Make a software token for signing from web pages (SoftHSM2 in $token_dir, PIN 123456)? [Y/n] " answer || true
    fi
  fi
  case "$answer" in
    [nN0]*) echo "Make it later with: scripts/software-token.sh" ;;
    *) scripts/software-token.sh || echo "run.sh: no software token" >&2 ;;
  esac
fi
stage_options=(--fixtures)
if [ ${#components[@]} -gt 0 ]; then
  stage_options=(--components --fixtures)
  if [ -n "$softhsm_module" ] && [ -f "$token_dir/signer.crt.pem" ]; then
    stage_options+=(--pkcs11-module "$softhsm_module")
  fi
fi

if [ ! -f "$stage/install.ini" ]; then
  scripts/stage.sh "${stage_options[@]}" "$stage" 2>/dev/null || scripts/stage.sh "$stage"
else
  install -m 0755 build/lumivane45 "$stage/lumivane45"
  # New builds of the component libraries replace the staged ones (test doubles included), signed
  # with the stage's maker key.
  if [ ${#components[@]} -gt 0 ]; then
    install -m 0644 "${components[@]}" "$stage/"
    staged=()
    for library in "${components[@]}"; do staged+=("$stage/$(basename "$library")"); done
    build/lumivane-admin sign-component --key "$stage-maker/codesign.key.pem" --cert "$stage-maker/codesign.crt.pem" \
      "${staged[@]}" >/dev/null
    # A stage made before the software token existed gets its module, unless it names one already.
    if [ -n "$softhsm_module" ] && [ -f "$token_dir/signer.crt.pem" ] && ! grep -q '^\[PKCS11Component\]' "$stage/install.ini"; then
      printf '\n[PKCS11Component]\nmodule=%s\n' "$softhsm_module" >> "$stage/install.ini"
    fi
  fi
  # The signed component list names the agent too: list the new build with the stage's maker key.
  build/lumivane-admin sign-list --key "$stage-maker/maker.key.pem" "$stage" >/dev/null
fi
# SoftHSM2 finds the token through its configuration file, named in the agent's environment.
pkcs11_module=$(sed -n '/^\[PKCS11Component\]/,/^\[/s/^module=//p' "$stage/install.ini" | head -1)
if [ -n "$softhsm_module" ] && [ "$pkcs11_module" = "$softhsm_module" ] && [ -f "$token_dir/softhsm2.conf" ]; then
  export SOFTHSM2_CONF="$token_dir/softhsm2.conf"
  echo "PKCS11 component: the software token in $token_dir (PIN 123456)"
elif [ -n "$pkcs11_module" ]; then
  echo "PKCS11 component: module $pkcs11_module"
fi
args=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  args+=(NOTRAY)
  # With no desktop the agent cannot ask the user: a page's site must be approved beforehand, and
  # operations on keys and files that need a confirmation are refused (README, Who may use a session).
  echo "No desktop: approve the demo page's site with: build/lumivane-admin sites allow http://127.0.0.1:8000"
fi
echo "Trust the agent's certificate in curl with: --cacert $stage/VESK.crt"
# Chromium and Chrome take extra trust anchors from ~/.pki/nssdb: offer to import this stage's CA
# there, unless it is already in it.
if [ -x /usr/bin/certutil ]; then
  trust_chromium=(build/lumivane-admin trust-chromium --folder "$stage")
  stage_ca=$(grep -v -- ----- "$stage/VESK.crt" | tr -d '\n')
  trusted=$(/usr/bin/certutil -L -d "sql:$HOME/.pki/nssdb" -n VESK_SSLCA -a 2>/dev/null | grep -v -- ----- | tr -d '\r\n' || true)
  if [[ "$trusted" != *"$stage_ca"* ]]; then
    answer=n
    if [ -t 0 ]; then read -r -p "Make Chromium trust the agent (import its CA into ~/.pki/nssdb)? [y/N] " answer || true; fi
    case "$answer" in
      [yY]*) "${trust_chromium[@]}" || echo "run.sh: Chromium will not trust the agent yet" >&2 ;;
      *) echo "Trust the agent's certificate in Chromium with: ${trust_chromium[*]}" ;;
    esac
  fi
fi
exec "$stage/lumivane45" "${args[@]}"
