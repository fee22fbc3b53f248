#!/usr/bin/env bash
# Makes a complete program folder of the agent at DEST: the agent binary, install.ini and fresh
# credentials of this installation (a local CA limited to localhost and 127.0.0.1, whose key is
# discarded once it has signed the localhost certificate). setting.ini is left to the agent,
# which writes it at its first start.
#
# usage: scripts/stage.sh [--binary PATH] [--build-dir DIR] [--fixtures] DEST
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
binary=""
fixtures=0
dest=""
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --fixtures) fixtures=1; shift ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "stage.sh: unknown option $1" >&2; exit 2 ;;
    *) dest=$1; shift ;;
  esac
done
[ -n "$dest" ] || { echo "usage: scripts/stage.sh [--binary PATH] [--build-dir DIR] [--fixtures] DEST" >&2; exit 2; }
[ -n "$binary" ] || binary="$build_dir/lumivane45"
[ -x "$binary" ] || { echo "stage.sh: no agent binary at $binary (build first)" >&2; exit 1; }

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

install -m 0755 "$binary" "$dest/lumivane45"
[ -f "$repo/resources/icon.ico" ] && install -m 0644 "$repo/resources/icon.ico" "$dest/icon.ico"

# --- Credentials of this installation -------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout "$work/ca.key" -out "$dest/VESK.crt" -subj "/O=Lumivane/CN=Lumivane Local CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/leaf.key" 2>/dev/null
openssl req -new -key "$work/leaf.key" -subj "/O=Lumivane/CN=localhost" -out "$work/leaf.csr"
cat > "$work/leaf.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
openssl x509 -req -in "$work/leaf.csr" -CA "$dest/VESK.crt" -CAkey "$work/ca.key" -CAserial "$work/ca.srl" -CAcreateserial \
  -days 3650 -sha256 -extfile "$work/leaf.ext" -outform DER -out "$dest/localhost.crt.der" 2>/dev/null
(umask 077; openssl pkcs8 -topk8 -nocrypt -in "$work/leaf.key" -outform DER -out "$dest/localhost.key.der")
chmod 0600 "$dest/localhost.key.der"
chmod 0644 "$dest/VESK.crt" "$dest/localhost.crt.der"
# The CA key has done its one job; nothing can sign for localhost with it again.
rm -f "$work/ca.key" "$work/leaf.key"

# --- install.ini ------------------------------------------------------------------------------
# random_text SET LENGTH: LENGTH random characters of the tr character set SET.
random_text() { openssl rand -base64 96 | LC_ALL=C tr -dc "$1" | cut -c "1-$2"; }
hex() { openssl rand -hex "$1" | tr 'a-f' 'A-F'; }
setting_key=$(hex 32)
auth_code="$(random_text 'A-Z0-9' 8)-$(hex 2)-$(hex 2)-$(hex 2)"
sym_text=$(random_text 'A-Za-z0-9' 8)
mkdir -p "$dest/keys"
chmod 0700 "$dest/keys"
(umask 077; cat > "$dest/install.ini" <<INI
; Values of this installation. The agent reads this file and never writes it.
[Install]
settingKey=$setting_key
defaultServerAuthCode=$auth_code
localCertFile=localhost.crt.der
localKeyFile=localhost.key.der
componentListKey=componentList.pub.pem
trustAnchors=componentSigners.pem
defaultPin=3a5c7e9b1d2f4860
symCryptText=$sym_text
platformKeyProvider=0
keyFolder=keys
certutilPath=/usr/bin/certutil
firefoxCaFile=VESK.crt
INI
)

# --- Component libraries ----------------------------------------------------------------------
if [ "$fixtures" = 1 ]; then
  fixture_dir="$build_dir/tests/fixtures"
  ls "$fixture_dir"/*.dll >/dev/null 2>&1 || { echo "stage.sh: no fixture libraries in $fixture_dir" >&2; exit 1; }
  install -m 0644 "$fixture_dir"/*.dll "$dest/"
fi

echo "staged $dest"
