#!/usr/bin/env bash
# The Debian package from install to purge, in a clean Debian made with debootstrap:
#   - scripts/make-deb.sh builds the package (lintian must report no error);
#   - `apt install ./lumivane_*.deb` installs it with its dependencies into a copy of a minimal
#     Debian base of this machine's release (kept in ${XDG_CACHE_HOME:-~/.cache}/lumivane/, made
#     only when missing, with the downloaded packages cached beside it);
#   - a new non-root user starts the agent headless: the first start makes the user's folder with
#     credentials of its own, and the agent answers over HTTPS with that user's CA, which Chromium's
#     database of the user trusts; a local program runs the TPM flow (the signature is checked with
#     openssl) and a store signature with the real CAPI component in the user's NSS database (checked
#     with openssl against the signer's CA); lumivane-admin status reports the running agent and
#     its real components;
#   - an upgrade to a higher version (the package re-signed with other maker keys) keeps the user's
#     credentials, settings, secret values and device keys, and the key still signs;
#   - lumivane-admin untrust takes the CA out of the user's database; `apt purge` leaves nothing of
#     the package under /usr and /etc.
# Exit status 77 (skipped) when this machine cannot make or enter a chroot (not root, no debootstrap,
# no mount, Debian's archive out of reach). LUMIVANE_DEB names an already built package to test;
# LUMIVANE_DEB_WORK a folder where make-deb.sh keeps its build between runs (--work).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/deps.sh installs it)"
. /etc/os-release
release=${VERSION_CODENAME:-}
[ -n "$release" ] || skip "this machine's Debian release has no code name"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/lumivane
base="$cache/debootstrap-$release"
archives="$cache/debootstrap-$release-apt"
mirror=${LUMIVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-deb-test.XXXXXX")
root="$work/root"
mounted=()
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  # Processes of the test user still in the chroot (the agent's certutil runs end by themselves).
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" 2>/dev/null || true; done
  # Never remove through a mount that is still there (the package cache is bound in).
  if grep -q " $work/" /proc/mounts; then
    echo "left $work in place: something is still mounted in it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

# --- The minimal base, made once -------------------------------------------------------------------
if [ ! -x "$base/usr/bin/apt-get" ]; then
  echo "== making the minimal $release base in $base (once)"
  mkdir -p "$cache"
  rm -rf "$base.partial"
  debootstrap --variant=minbase "$release" "$base.partial" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; rm -rf "$base.partial"; skip "debootstrap of $release from $mirror failed"; }
  # The release's updates, as this machine has them: the package is built against them.
  printf 'deb %s %s main\ndeb %s %s-updates main\ndeb http://deb.debian.org/debian-security %s-security main\n' \
    "$mirror" "$release" "$mirror" "$release" "$release" > "$base.partial/etc/apt/sources.list"
  rm -rf "$base.partial/var/cache/apt/archives/"*.deb
  mv "$base.partial" "$base"
fi
mkdir -p "$archives/partial"

# --- The packages: the one under test, and a higher version of it ----------------------------------
if [ -n "${LUMIVANE_DEB:-}" ]; then
  deb=$LUMIVANE_DEB
else
  echo "== building the package"
  "$repo/scripts/make-deb.sh" --out "$work/out" ${LUMIVANE_DEB_WORK:+--work "$LUMIVANE_DEB_WORK"} >"$work/make-deb.log" 2>&1 || { cat "$work/make-deb.log"; echo "FAILED: scripts/make-deb.sh"; exit 1; }
  echo "ok: the package builds and lintian reports no error"
  deb=$(ls "$work"/out/lumivane_*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
check "no private key in the package" sh -c "! dpkg-deb -c '$deb' | grep -q -E 'key\\.pem|maker'"
# The upgrade: the same programs re-signed with other maker keys and another list binding, as a
# later build would be, with a higher version.
next_version="$version+1"
repack="$work/repack"
dpkg-deb -R "$deb" "$repack"
"$repo/scripts/maker-keys.sh" "$work/maker2" >/dev/null
program="$repack/usr/lib/lumivane"
install -m 0644 "$work/maker2/componentList.pub.pem" "$work/maker2/componentSigners.pem" "$program/"
openssl rand -hex 32 > "$program/componentList.id"
admin="$repack/usr/bin/lumivane-admin"
"$admin" sign-component --key "$work/maker2/codesign.key.pem" --cert "$work/maker2/codesign.crt.pem" "$program"/*.dll >/dev/null
"$admin" sign-list --key "$work/maker2/maker.key.pem" --cert "$program/componentList.id" "$program" >/dev/null
sed -i "s/^Version: .*/Version: $next_version/" "$repack/DEBIAN/control"
(cd "$repack" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
next_deb="$work/lumivane_${next_version}_${arch}.deb"
dpkg-deb --root-owner-group -b "$repack" "$next_deb" >/dev/null

# --- A fresh copy of the base ------------------------------------------------------------------------
echo "== installing into a copy of the $release base"
cp -a "$base" "$root"
mount_in() {  # mount_in TARGET MOUNT-ARGS...
  local target=$1; shift
  mount "$@" "$target" || skip "cannot mount in the chroot (mount $*)"
  mounted+=("$target")
}
mount_in "$root/proc" -t proc proc
mount_in "$root/dev" --bind /dev
mount_in "$root/var/cache/apt/archives" --bind "$archives"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The names every installed Debian has (the minimal base comes without them).
[ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
cp "$deb" "$next_deb" "$root/tmp/"
# No service of a dependency is started inside the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
in_root apt-get -q update >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; skip "apt-get update in the chroot failed (Debian's archive out of reach?)"; }
# curl is the test's own client; the package brings everything the agent needs.
in_root apt-get -q -y install curl >>"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; skip "cannot install curl in the chroot"; }
quietly() { "$@" >>"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; return 1; }; }
check "apt install ./lumivane_${version}_${arch}.deb" quietly in_root apt-get -q -y install "/tmp/$(basename "$deb")"
for file in /usr/lib/lumivane/lumivane45 /usr/bin/lumivane-admin /etc/lumivane/install.ini /etc/xdg/autostart/lumivane.desktop \
            /usr/share/applications/lumivane.desktop /usr/share/man/man1/lumivane45.1.gz /usr/share/man/man1/lumivane-admin.1.gz \
            /usr/lib/lumivane/lumivane45-desktop.so /usr/lib/lumivane/Lumivane.ini /usr/lib/lumivane/VESKPkcs11ATL.dll \
            /usr/lib/lumivane/VESKCapiATL.dll; do
  check "installed $file" test -e "$root$file"
done
check "/etc/lumivane/install.ini is a conffile" grep -qx /etc/lumivane/install.ini "$root/var/lib/dpkg/info/lumivane.conffiles"

# --- A new user's first start --------------------------------------------------------------------------
in_root useradd -m -s /bin/sh tester
home="$root/home/tester"
data="$home/.local/share/lumivane"
as_user() { chroot --userspec=tester:tester "$root" env -i HOME=/home/tester USER=tester PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
# Ports of their own: other agents of this machine may serve on the default ones.
port=$((47000 + RANDOM % 1500 * 3))
start_agent() {
  : > "$work/agent.out"
  chroot --userspec=tester:tester "$root" env -i HOME=/home/tester USER=tester PATH=/usr/bin:/bin LANG=C.UTF-8 \
    /usr/lib/lumivane/lumivane45 NOTRAY >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  serving=""
  for _ in $(seq 1 100); do
    serving=$(sed -n 's|^Lumivane agent serving https://localhost:\([0-9]*\)/$|\1|p' "$work/agent.out")
    [ -n "$serving" ] && return 0
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.2
  done
  cat "$work/agent.err"
  return 1
}
stop_agent() {
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}
# The user's setting.ini names the port; everything else of the folder is the first start's.
as_user mkdir -p /home/tester/.local/share/lumivane
printf '[Agent]\nport=%s\n' "$port" | as_user tee /home/tester/.local/share/lumivane/setting.ini >/dev/null
check "the agent starts as the new user and serves" start_agent
[ -n "$serving" ] || { echo "FAILED: no agent to test"; exit 1; }
for file in VESK.crt localhost.crt.der localhost.key.der install.ini setting.ini; do
  check "the first start made $file in the user's folder" test -s "$data/$file"
done
check "the user's key and secrets are the user's alone" sh -c "[ \$(stat -c %a '$data/localhost.key.der') = 600 ] && [ \$(stat -c %a '$data/install.ini') = 600 ]"
uid=$(in_root id -u tester)
check "the user's folder belongs to the user" sh -c "[ \$(stat -c %u '$data') = $uid ] && [ \$(stat -c %u '$data/VESK.crt') = $uid ]"
check "no CA key anywhere in the user's folder" sh -c "! grep -rl 'PRIVATE KEY' '$data'"
A="https://localhost:$serving/VESK"
curl_user() { as_user curl -s --cacert /home/tester/.local/share/lumivane/VESK.crt "$@"; }
check "the first answer over HTTPS with the user's own CA" sh -c "[ \"\$(chroot --userspec=tester:tester '$root' env -i HOME=/home/tester curl -s -o /dev/null -w '%{http_code}' --cacert /home/tester/.local/share/lumivane/VESK.crt '$A')\" = 200 ]"
check "Chromium's database of the user trusts the agent's CA" \
  sh -c "chroot --userspec=tester:tester '$root' env -i HOME=/home/tester certutil -L -d sql:/home/tester/.pki/nssdb -n VESK_SSLCA >/dev/null"

# The TPM flow of a local program (no Origin: no site to approve).
value() { cut -d'|' -f5; }
# The token of an InitDLL that succeeded (||0||TOKEN||), else nothing.
open_session() { curl_user "$A?InitDLL=$1" | awk -F'|' '$3 == "0" { print $5 }'; }
token=$(open_session TPM)
check "InitDLL=TPM opens a session" test -n "$token"
check "setProvider 1" test "$(curl_user "$A?DLLToken=$token&ExecMethod=setProvider&Param1=1")" = "||0||0||"
check "genECCKey" test "$(curl_user "$A?DLLToken=$token&ExecMethod=genECCKey&Param1=packaging")" = "||0||0||"
curl_user "$A?DLLToken=$token&ExecMethod=getPubKey" | value | base64 -d > "$work/pub.der"
check "selectSigner" test "$(curl_user "$A?DLLToken=$token&ExecMethod=selectSigner&Param1=packaging")" = "||0||0||"
check "sign" test "$(curl_user "$A?DLLToken=$token&ExecMethod=sign&Param1=hello")" = "||0||0||"
curl_user "$A?DLLToken=$token&ExecMethod=getSignature" | value | base64 -d > "$work/sig.der"
printf 'hello' > "$work/hello.txt"
verify() {  # verify PUBLIC_KEY_DER SIGNATURE_DER
  openssl pkey -pubin -inform DER -in "$1" -out "$1.pem" 2>/dev/null &&
    openssl dgst -sha256 -verify "$1.pem" -signature "$2" "$work/hello.txt" >/dev/null 2>&1
}
check "the device key's signature verifies" verify "$work/pub.der" "$work/sig.der"

# A store signature with the real CAPI component, in the user's own NSS database (~/.pki/nssdb,
# the package's default store): a PFX of a test CA's signer imported through the agent, chosen by
# its subject, and the PKCS#7 signature checked with openssl against that CA.
capi="$work/capi"
mkdir -p "$capi"
made_pfx() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$capi/ca.key" -out "$capi/ca.crt" -subj "/CN=Package Test CA" \
      -days 30 -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign &&
    openssl req -newkey rsa:2048 -nodes -keyout "$capi/signer.key" -out "$capi/signer.csr" -subj "/O=Lumivane/CN=Package Signer" &&
    printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth,emailProtection\n' > "$capi/signer.ext" &&
    openssl x509 -req -in "$capi/signer.csr" -CA "$capi/ca.crt" -CAkey "$capi/ca.key" -CAcreateserial -days 30 \
      -extfile "$capi/signer.ext" -out "$capi/signer.crt" &&
    openssl pkcs12 -export -inkey "$capi/signer.key" -in "$capi/signer.crt" -certfile "$capi/ca.crt" -name "package signer" \
      -passout pass:pfx-password -out "$home/signer.pfx" && chown "$uid:$uid" "$home/signer.pfx"
}
check "a PFX for the store signature" quietly made_pfx
# The form body carries the password and the text, as a page's library sends them.
exec_form() { curl_user --data-urlencode "DLLToken=$1" --data-urlencode "ExecMethod=$2" "${@:3}" "$A"; }
token=$(open_session CAPI)
check "InitDLL=CAPI opens a session" test -n "$token"
check "ImportPfxToIE into the user's store" test "$(exec_form "$token" ImportPfxToIE --data-urlencode Param1=/home/tester/signer.pfx \
  --data-urlencode Param2=pfx-password --data-urlencode Param3= --data-urlencode Param4=0 --data-urlencode Param5=0)" = "||0||0||"
check "SelectSigner by its subject" test "$(exec_form "$token" SelectSigner --data-urlencode "Param1=Package Signer" \
  --data-urlencode Param2=0 --data-urlencode Param3=0)" = "||0||0||"
text="Pay 100 € to 陳小明 & co."
exec_form "$token" SignPkcs7 --data-urlencode "Param1=$text" --data-urlencode Param2=0 | value | base64 -d > "$capi/signature.der"
check "the store's PKCS#7 signature verifies and holds the text" sh -c \
  "openssl cms -verify -inform DER -in '$capi/signature.der' -CAfile '$capi/ca.crt' -out '$capi/content' 2>/dev/null && [ \"\$(cat '$capi/content')\" = '$text' ]"
check "the browser's view of the store lists the certificate with its key" \
  sh -c "chroot --userspec=tester:tester '$root' env -i HOME=/home/tester certutil -K -d sql:/home/tester/.pki/nssdb | grep -q 'package signer'"
as_user /usr/bin/lumivane-admin status > "$work/status.txt" 2>&1 || true
cat "$work/status.txt"
check "status: the agent runs on its port" grep -q "^agent: running, serving https://localhost:$serving/" "$work/status.txt"
check "status: PKCS11 and CAPI are real libraries" sh -c "grep -q '^component PKCS11 .*: real library' '$work/status.txt' && grep -q '^component CAPI .*: real library' '$work/status.txt'"
check "status: Chromium trusts the agent" grep -q "^Chromium and Chrome .*: trust the agent" "$work/status.txt"
stop_agent

# --- The upgrade keeps what is the user's -------------------------------------------------------------
state() { (cd "$data" && sha256sum VESK.crt localhost.crt.der localhost.key.der install.ini setting.ini && find keys -type f -exec sha256sum {} + | sort); }
state > "$work/state-before.txt"
check "apt install of the higher version $next_version" quietly in_root apt-get -q -y install "/tmp/$(basename "$next_deb")"
check "the upgrade is installed" test "$(in_root dpkg-query -W -f '${Version}' lumivane)" = "$next_version"
check "the agent of the upgrade starts" start_agent
A="https://localhost:$serving/VESK"
token=$(open_session TPM)
check "the upgrade's component list verifies (InitDLL=TPM)" test -n "$token"
check "the upgrade's PKCS11 component loads" test -n "$(open_session PKCS11)"
curl_user "$A?DLLToken=$token&ExecMethod=setProvider&Param1=1" >/dev/null
check "the device key made before the upgrade is chosen" test "$(curl_user "$A?DLLToken=$token&ExecMethod=selectSigner&Param1=packaging")" = "||0||0||"
curl_user "$A?DLLToken=$token&ExecMethod=sign&Param1=hello" >/dev/null
curl_user "$A?DLLToken=$token&ExecMethod=getSignature" | value | base64 -d > "$work/sig2.der"
check "it still signs with the same key" verify "$work/pub.der" "$work/sig2.der"
stop_agent
state > "$work/state-after.txt"
check "credentials, settings, secret values and device keys unchanged by the upgrade" cmp -s "$work/state-before.txt" "$work/state-after.txt"

# --- Removal ---------------------------------------------------------------------------------------------
as_user /usr/bin/lumivane-admin untrust > "$work/untrust.txt" 2>&1 || true
check "untrust takes the CA out of Chromium's database" \
  sh -c "! chroot --userspec=tester:tester '$root' env -i HOME=/home/tester certutil -L -d sql:/home/tester/.pki/nssdb -n VESK_SSLCA >/dev/null 2>&1"
check "apt purge" quietly in_root apt-get -q -y purge lumivane
# Every path either version installed (its folders shared with other packages aside), and anything
# named after the agent.
left_over() {
  { dpkg-deb --fsys-tarfile "$deb"; } | tar -t | sed 's|^\./||; s|/$||' > "$work/paths.txt"
  dpkg-deb --fsys-tarfile "$next_deb" | tar -t | sed 's|^\./||; s|/$||' >> "$work/paths.txt"
  local path found=0
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    if [ -e "$root/$path" ] || [ -L "$root/$path" ]; then
      # A folder that other packages use too (usr/share/man/man1, etc/xdg/autostart) stays.
      [ -d "$root/$path" ] && [ ! -L "$root/$path" ] && [ -n "$(ls -A "$root/$path")" ] && continue
      # A folder that another package installs too (hicolor-icon-theme's icon folders).
      [ -d "$root/$path" ] && chroot "$root" dpkg-query -S "/$path" >/dev/null 2>&1 && continue
      echo "left: /$path"; found=1
    fi
  done < <(sort -u "$work/paths.txt")
  (cd "$root" && find usr etc -xdev -iname '*lumivane*' | sed 's|^|left: /|') | grep . && found=1
  [ "$found" = 0 ]
}
check "nothing of the package stays under /usr and /etc" left_over
check "dpkg knows nothing of the package any more" sh -c "! chroot '$root' dpkg-query -W -f '\${Status}' lumivane 2>/dev/null | grep -q installed"
check "the user's own files stay (removed by the user)" test -s "$data/VESK.crt"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
