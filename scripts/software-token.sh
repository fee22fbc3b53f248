#!/usr/bin/env bash
# Makes a ready software token for the PKCS11 component: a SoftHSM2 token (Debian's softhsm2) in a
# folder of its own, with its own softhsm2.conf, holding a signing key and its certificate, issued
# by a test CA made for this token alone. Keys and certificates are made with OpenSSL and imported
# with pkcs11-tool (Debian's opensc). When the folder already holds the token, nothing is changed.
#
# usage: scripts/software-token.sh [--dir DIR] [--pin PIN] [--key-type rsa|ec] [--keep-key] [--force]
#        scripts/software-token.sh --module        (prints the path of SoftHSM2's PKCS#11 module)
#
#   --dir DIR       the token's folder (default ${XDG_DATA_HOME:-~/.local/share}/lumivane/softhsm)
#   --pin PIN       the user PIN (default 123456); the security officer's PIN is 12345678
#   --key-type T    rsa (RSA 2048, the default) or ec (ECDSA P-256)
#   --keep-key      keeps the signing key as DIR/signer.key.pem too (for comparisons with openssl)
#   --force         removes the token of DIR first and makes a new one
#
# DIR then holds softhsm2.conf, tokens/, test-ca.crt.pem and test-ca.key.pem (the test CA, trusted
# by nothing; its key can issue a certificate for a request made on the token) and
# signer.crt.pem. Programs that use the token need SOFTHSM2_CONF=DIR/softhsm2.conf in their
# environment and SoftHSM2's module (--module); scripts/run.sh sets both up for the agent.
set -euo pipefail

label="Lumivane test token"
so_pin=12345678
dir="${XDG_DATA_HOME:-$HOME/.local/share}/lumivane/softhsm"
pin=123456
key_type=rsa
keep_key=0
force=0
print_module=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --pin) pin=$2; shift 2 ;;
    --key-type) key_type=$2; shift 2 ;;
    --keep-key) keep_key=1; shift ;;
    --force) force=1; shift ;;
    --module) print_module=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "software-token.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# SoftHSM2's module, wherever the architecture puts it.
module=""
for candidate in /usr/lib/*/softhsm/libsofthsm2.so /usr/lib/softhsm/libsofthsm2.so /usr/lib64/softhsm/libsofthsm2.so; do
  if [ -f "$candidate" ]; then module=$candidate; break; fi
done
if [ "$print_module" = 1 ]; then
  [ -n "$module" ] || { echo "software-token.sh: SoftHSM2 is not installed (Debian package softhsm2)" >&2; exit 1; }
  echo "$module"
  exit 0
fi
[ -n "$module" ] || { echo "software-token.sh: SoftHSM2 is not installed (Debian package softhsm2; scripts/deps.sh installs it)" >&2; exit 1; }
for program in softhsm2-util pkcs11-tool openssl; do
  command -v "$program" >/dev/null || { echo "software-token.sh: $program is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
case "$key_type" in rsa|ec) ;; *) echo "software-token.sh: --key-type is rsa or ec" >&2; exit 2 ;; esac
[ ${#pin} -ge 4 ] || { echo "software-token.sh: the PIN needs at least 4 characters" >&2; exit 2; }

umask 077
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
conf="$dir/softhsm2.conf"
export SOFTHSM2_CONF="$conf"

say_how() {
  cat <<TEXT
software token: "$label" in $dir
  module       $module
  environment  SOFTHSM2_CONF=$conf
  user PIN     $pin
  test CA      $dir/test-ca.crt.pem
  signer       $(openssl x509 -in "$dir/signer.crt.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
TEXT
}

if [ "$force" = 0 ] && [ -f "$dir/signer.crt.pem" ] && [ -f "$conf" ] &&
   pkcs11-tool --module "$module" --list-token-slots 2>/dev/null | grep -qF "token label        : $label"; then
  say_how
  exit 0
fi

rm -rf "$dir/tokens" "$dir/signer.crt.pem" "$dir/signer.key.pem" "$dir/test-ca.crt.pem" "$dir/test-ca.key.pem"
mkdir -p "$dir/tokens"
cat > "$conf" <<CONF
# SoftHSM2 configuration of the Lumivane test token (scripts/software-token.sh)
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
slots.mechanisms = ALL
library.reset_on_fork = false
CONF

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- The test CA and the signer's certificate ----------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout "$dir/test-ca.key.pem" -out "$dir/test-ca.crt.pem" -subj "/O=Lumivane test/CN=Lumivane Test CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
if [ "$key_type" = rsa ]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/signer.key.pem" 2>/dev/null
else
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/signer.key.pem" 2>/dev/null
fi
openssl req -new -key "$work/signer.key.pem" -subj "/O=Lumivane test/CN=Lumivane Test Signer" -out "$work/signer.csr"
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment" \
  "extendedKeyUsage=emailProtection,clientAuth" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" > "$work/signer.ext"
[ "$key_type" = rsa ] || sed -i 's/,keyEncipherment//' "$work/signer.ext"
openssl x509 -req -in "$work/signer.csr" -CA "$dir/test-ca.crt.pem" -CAkey "$dir/test-ca.key.pem" \
  -CAserial "$work/ca.srl" -CAcreateserial -days 1825 -sha256 -extfile "$work/signer.ext" \
  -out "$dir/signer.crt.pem" 2>/dev/null
chmod 0644 "$dir/test-ca.crt.pem" "$dir/signer.crt.pem"

# --- The token, with the key and certificate under one CKA_ID --------------------------------------
softhsm2-util --init-token --free --label "$label" --pin "$pin" --so-pin "$so_pin" >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/signer.key.pem" -outform DER -out "$work/signer.key.der"
openssl x509 -in "$dir/signer.crt.pem" -outform DER -out "$work/signer.crt.der"
token=(pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin")
"${token[@]}" --write-object "$work/signer.key.der" --type privkey --id 01 --label "Lumivane Test Signer" --usage-sign >/dev/null
"${token[@]}" --write-object "$work/signer.crt.der" --type cert --id 01 --label "Lumivane Test Signer" >/dev/null
if [ "$keep_key" = 1 ]; then
  install -m 0600 "$work/signer.key.pem" "$dir/signer.key.pem"
fi

say_how
