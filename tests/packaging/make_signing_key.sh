#!/usr/bin/env bash
# A throw-away code-signing key for the tests' signed Windows programs and installer, made with
# openssl into FOLDER: ca.pem (a CA of its own, valid two days), signing.p12 (the signer's key and
# certificate with that CA, extended key usage codeSigning) and its password in password.txt.
#   make_signing_key.sh FOLDER
set -euo pipefail
folder=$1
rm -rf "$folder"
mkdir -p "$folder"
cd "$folder"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Lumivane Test Signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/O=Corvelle/CN=Lumivane Test Code Signing" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
  -out signer.pem 2>/dev/null
openssl rand -hex 16 >password.txt
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout file:password.txt -out signing.p12
rm -f ca.key signer.key signer.csr signer.ext ca.srl
echo "signing key: $folder/signing.p12 (CA $folder/ca.pem)"
