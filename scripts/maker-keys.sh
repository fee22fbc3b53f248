#!/usr/bin/env bash
# Makes a maker's keys for the component trust in DIR (created 0700): the list key
# (maker.key.pem, its public half componentList.pub.pem) and a code-signing certificate
# (codesign.key.pem, codesign.crt.pem) under a code-signing CA whose certificate is
# componentSigners.pem and whose key is dropped once it has signed. Only componentList.pub.pem and
# componentSigners.pem go into an installation; the rest stays with the maker.
#
# usage: scripts/maker-keys.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/maker-keys.sh DIR" >&2; exit 2; }
dir=$1
(umask 077; mkdir -p "$dir")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(umask 077; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/maker.key.pem" 2>/dev/null)
openssl pkey -in "$dir/maker.key.pem" -pubout -out "$dir/componentList.pub.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
  -keyout "$work/codesign-ca.key" -out "$dir/componentSigners.pem" -subj "/O=Lumivane/CN=Lumivane Code Signing CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
(umask 077; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/codesign.key.pem")
openssl req -new -key "$dir/codesign.key.pem" -subj "/O=Lumivane/CN=Lumivane Components" -out "$work/codesign.csr"
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" > "$work/codesign.ext"
openssl x509 -req -in "$work/codesign.csr" -CA "$dir/componentSigners.pem" -CAkey "$work/codesign-ca.key" \
  -CAserial "$work/codesign-ca.srl" -CAcreateserial -days 3650 -sha256 -extfile "$work/codesign.ext" \
  -out "$dir/codesign.crt.pem" 2>/dev/null
chmod 0644 "$dir/componentList.pub.pem" "$dir/componentSigners.pem"
