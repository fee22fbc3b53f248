#!/usr/bin/env bash
# Makes a complete program folder of the agent at DEST: the agent binary, install.ini and fresh
# credentials of this installation (a local CA limited to localhost and 127.0.0.1, whose key is
# discarded once it has signed the localhost certificate). setting.ini is left to the agent,
# which writes it at its first start.
#
# usage: scripts/stage.sh [--binary PATH] [--build-dir DIR] [--components] [--fixtures]
#                         [--pkcs11-module PATH] [--pkcs11-slot N] [--pkcs11-pinentry PROGRAM]
#                         [--capi-store sql:FOLDER] [--allow-site ORIGIN]... [--unattended]
#                         [--windows] [--admin PATH]
#                         [--maker-dir DIR] [--debug-dir DIR] [--keep-debug] [--autostart] DEST
#
# --windows: a Windows program folder from a Windows build (scripts/build-windows.sh): the agent
# is lumivane45.exe, the build's lumivane-admin.exe goes beside it (an installer makes each
# installation's credentials with it) and the test doubles are the build's fixtures/ DLLs. The set-up tool is the
# build's lumivane-admin.exe, run under wine (scripts/wine-run.sh); --admin names another one
# (a Linux lumivane-admin, or the x86_64 build's .exe for an i686 folder: the files it makes are
# the same on every platform).
#
# Component libraries: --components takes the project's real ones from the build's components/
# folder; --fixtures the test doubles from tests/fixtures/ (which echo their calls). With both,
# the test doubles fill in only the kinds that have no real library. --pkcs11-module,
# --pkcs11-slot and --pkcs11-pinentry write the [PKCS11Component] section of install.ini (module=,
# slot=, pinentry=: the PKCS#11 module the PKCS11 component uses, its slot, and the program of its
# PIN dialog), --capi-store the [CapiComponent] store=.
#
# Sites and confirmations: --allow-site (repeatable) approves an origin for the installation
# ([Sites] allowed=, no question asked); --unattended lets a run without a desktop carry out the
# operations that would otherwise wait for the user's confirmation ([Consent] unattended=allow: for
# test machines only, see the README).
#
# Binaries: the agent, the set-up tool of a Windows folder and the component libraries are staged
# without their debug information, which goes to DEST-debug beside the folder (--debug-dir to
# choose it) as NAME.debug; each staged binary names its file (.gnu_debuglink), so a debugger finds
# it (gdb: symbol-file DEST-debug/NAME.debug). objcopy splits it off (mingw-w64's for a Windows
# folder); where none can, the binary is staged as built. --keep-debug stages every binary as built.
#
# Component trust: the folder gets a throw-away maker key and code-signing CA of its own. The
# component files present are signed and listed in a signed Lumivane.ini; only the public parts
# (componentList.pub.pem, componentSigners.pem) go into DEST. The private keys stay in the maker
# folder, by default DEST-maker beside DEST (--maker-dir to choose it): use them with
# lumivane-admin sign-list / sign-component after changing the folder's component files.
#
# --autostart: also starts the agent of DEST at every logon to this user's desktop (an XDG
# autostart entry in ${XDG_CONFIG_HOME:-~/.config}/autostart).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build"
binary=""
maker_dir=""
debug_dir=""
keep_debug=0
fixtures=0
components=0
pkcs11_module=""
pkcs11_slot=""
pkcs11_pinentry=""
capi_store=""
allowed_sites=()
unattended=0
windows=0
admin=""
autostart=0
dest=""
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --fixtures) fixtures=1; shift ;;
    --autostart) autostart=1; shift ;;
    --maker-dir) maker_dir=$2; shift 2 ;;
    --debug-dir) debug_dir=$2; shift 2 ;;
    --keep-debug) keep_debug=1; shift ;;
    --components) components=1; shift ;;
    --pkcs11-module) pkcs11_module=$2; shift 2 ;;
    --pkcs11-slot) pkcs11_slot=$2; shift 2 ;;
    --pkcs11-pinentry) pkcs11_pinentry=$2; shift 2 ;;
    --capi-store) capi_store=$2; shift 2 ;;
    --allow-site) allowed_sites+=("$2"); shift 2 ;;
    --unattended) unattended=1; shift ;;
    --windows) windows=1; shift ;;
    --admin) admin=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "stage.sh: unknown option $1" >&2; exit 2 ;;
    *) dest=$1; shift ;;
  esac
done
[ -n "$dest" ] || { echo "usage: scripts/stage.sh [--binary PATH] [--build-dir DIR] [--components] [--fixtures] [--maker-dir DIR] [--autostart] DEST (--help for more)" >&2; exit 2; }
for value in "$pkcs11_module" "$pkcs11_slot" "$pkcs11_pinentry" "$capi_store" "${allowed_sites[@]}"; do
  case "$value" in *$'\n'*) echo "stage.sh: an install.ini value cannot hold a line break" >&2; exit 2 ;; esac
done
program=lumivane45
[ "$windows" = 1 ] && program=lumivane45.exe
[ -n "$binary" ] || binary="$build_dir/$program"
[ -f "$binary" ] && { [ "$windows" = 1 ] || [ -x "$binary" ]; } || { echo "stage.sh: no agent binary at $binary (build first)" >&2; exit 1; }
if [ -z "$admin" ]; then
  admin="$build_dir/lumivane-admin"
  [ "$windows" = 1 ] && admin="$build_dir/lumivane-admin.exe"
fi
[ -f "$admin" ] && { [[ "$admin" == *.exe ]] || [ -x "$admin" ]; } || { echo "stage.sh: no lumivane-admin at $admin (build first)" >&2; exit 1; }
# run_admin ARGS...: the set-up tool; a Windows one runs under wine, which takes the absolute
# Linux paths given to it as paths of its drive Z: (the root of this file system).
run_admin() {
  case "$admin" in
    *.exe) "$repo/scripts/wine-run.sh" "$admin" "$@" ;;
    *) "$admin" "$@" ;;
  esac
}

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -n "$maker_dir" ] || maker_dir="$dest-maker"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- Binaries -----------------------------------------------------------------------------------
# place_binary SOURCE MODE: installs SOURCE in DEST under its own name, its debug information split
# off into the debug folder. Done before the component files are signed and listed: what is signed
# is the stripped file.
objcopy_tools=(objcopy)
[ "$windows" = 1 ] && objcopy_tools=(x86_64-w64-mingw32-objcopy i686-w64-mingw32-objcopy)
if [ "$keep_debug" = 0 ]; then
  [ -n "$debug_dir" ] || debug_dir="$dest-debug"
  mkdir -p "$debug_dir"
  debug_dir=$(cd "$debug_dir" && pwd)
  case "$debug_dir/" in "$dest"/*) echo "stage.sh: the debug folder must be outside $dest" >&2; exit 2 ;; esac
fi
place_binary() {
  local source=$1 mode=$2 name tool stripped
  name=$(basename "$source")
  stripped="$work/stripped/$name"
  if [ "$keep_debug" = 0 ]; then
    mkdir -p "$work/stripped"
    for tool in "${objcopy_tools[@]}"; do
      command -v "$tool" >/dev/null || continue
      rm -f "$debug_dir/$name.debug" "$stripped"
      if "$tool" --only-keep-debug "$source" "$debug_dir/$name.debug" 2>/dev/null &&
         "$tool" --strip-debug "$source" "$stripped" 2>/dev/null &&
         (cd "$debug_dir" && "$tool" --add-gnu-debuglink="$name.debug" "$stripped" 2>/dev/null); then
        install -m "$mode" "$stripped" "$dest/$name"
        rm -f "$stripped"
        return
      fi
    done
    rm -f "$debug_dir/$name.debug" "$stripped"
  fi
  install -m "$mode" "$source" "$dest/$name"
}

if [ "$(basename "$binary")" = "$program" ]; then
  place_binary "$binary" 0755
else
  install -m 0755 "$binary" "$work/$program"  # staged under the agent's own name
  place_binary "$work/$program" 0755
fi
# The desktop shell's module, which the agent loads from beside itself (a build with the shell).
module="$(dirname "$binary")/lumivane45-desktop.so"
[ "$windows" = 1 ] || [ ! -f "$module" ] || place_binary "$module" 0644
# A Windows folder carries its own set-up tool: an installer makes each installation's
# credentials with it on the machine it installs on.
if [ "$windows" = 1 ]; then
  [ -f "$build_dir/lumivane-admin.exe" ] || { echo "stage.sh: no lumivane-admin.exe in $build_dir (build first)" >&2; exit 1; }
  place_binary "$build_dir/lumivane-admin.exe" 0755
fi
[ -f "$repo/resources/icon.ico" ] && install -m 0644 "$repo/resources/icon.ico" "$dest/icon.ico"

# --- install.ini ------------------------------------------------------------------------------
# Firefox's certutil: the Debian package's on Linux; a Windows folder names none until an
# installer knows where one is.
certutil_path=/usr/bin/certutil
[ "$windows" = 1 ] && certutil_path=
# Device keys are files in keys/ on Linux; Windows keeps them in the user's key store.
if [ "$windows" = 0 ]; then
  mkdir -p "$dest/keys"
  chmod 0700 "$dest/keys"
fi
(umask 077; cat > "$dest/install.ini" <<INI
; Values of this installation. The agent reads this file and never writes it.
[Install]
localCertFile=localhost.crt.der
localKeyFile=localhost.key.der
componentListKey=componentList.pub.pem
trustAnchors=componentSigners.pem
defaultPin=3a5c7e9b1d2f4860
platformKeyProvider=0
keyFolder=keys
certutilPath=$certutil_path
firefoxCaFile=VESK.crt
acceptedIssuerNames=Lumivane Code Signing CA
bindSessionsToOrigin=1
maxSessionsPerOrigin=64
maxSessions=1024
INI
)

# The components' own sections: which PKCS#11 module and slot, which certificate store.
if [ -n "$pkcs11_module$pkcs11_slot$pkcs11_pinentry" ]; then
  {
    printf '\n[PKCS11Component]\n'
    [ -z "$pkcs11_module" ] || printf 'module=%s\n' "$pkcs11_module"
    [ -z "$pkcs11_slot" ] || printf 'slot=%s\n' "$pkcs11_slot"
    [ -z "$pkcs11_pinentry" ] || printf 'pinentry=%s\n' "$pkcs11_pinentry"
  } >> "$dest/install.ini"
fi
if [ -n "$capi_store" ]; then
  printf '\n[CapiComponent]\nstore=%s\n' "$capi_store" >> "$dest/install.ini"
fi
# Origins approved by the installation, and the policy of a run with no desktop to ask in.
if [ ${#allowed_sites[@]} -gt 0 ]; then
  for site in "${allowed_sites[@]}"; do
    case "$site" in *[[:space:]]*|'') echo "stage.sh: --allow-site takes one origin without blanks" >&2; exit 2 ;; esac
  done
  printf '\n[Sites]\nallowed=%s\n' "${allowed_sites[*]}" >> "$dest/install.ini"
fi
[ "$unattended" = 0 ] || printf '\n[Consent]\nunattended=allow\n' >> "$dest/install.ini"

# --- Credentials of this installation -------------------------------------------------------
# The local CA (limited to localhost and 127.0.0.1; its key is dropped once it has signed the
# localhost certificate), the certificate and key, and install.ini's secret values. A folder
# staged again gets new ones.
rm -f "$dest/VESK.crt" "$dest/localhost.crt.der" "$dest/localhost.key.der"
run_admin make-credentials "$dest" >/dev/null

# --- Component libraries ----------------------------------------------------------------------
# Real libraries first; a test double only where no real library of its name was placed.
placed=()
if [ "$components" = 1 ]; then
  component_dir="$build_dir/components"
  ls "$component_dir"/*.dll >/dev/null 2>&1 || { echo "stage.sh: no component libraries in $component_dir (build them first)" >&2; exit 1; }
  for library in "$component_dir"/*.dll; do
    place_binary "$library" 0644
    placed+=("$(basename "$library")")
  done
fi
if [ "$fixtures" = 1 ]; then
  fixture_dir="$build_dir/tests/fixtures"
  [ "$windows" = 1 ] && fixture_dir="$build_dir/fixtures"
  ls "$fixture_dir"/*.dll >/dev/null 2>&1 || { echo "stage.sh: no fixture libraries in $fixture_dir" >&2; exit 1; }
  for fixture in "$fixture_dir"/*.dll; do
    case " ${placed[*]} " in *" $(basename "$fixture") "*) continue ;; esac
    place_binary "$fixture" 0644
  done
fi

# --- Component trust ----------------------------------------------------------------------------
# The maker's list key and a code-signing CA, both thrown away with this folder. Private keys stay
# in the maker folder; the CA key is discarded once it has signed the one code-signing certificate.
rm -rf "$maker_dir"
(umask 077; mkdir -p "$maker_dir")
maker_dir=$(cd "$maker_dir" && pwd)
case "$maker_dir/" in "$dest"/*) echo "stage.sh: the maker folder must be outside $dest" >&2; exit 2 ;; esac
"$repo/scripts/maker-keys.sh" "$maker_dir"
install -m 0644 "$maker_dir/componentList.pub.pem" "$maker_dir/componentSigners.pem" "$dest/"

shopt -s nullglob nocaseglob
libraries=("$dest"/*.dll)
shopt -u nullglob nocaseglob
if [ ${#libraries[@]} -gt 0 ]; then
  run_admin sign-component --key "$maker_dir/codesign.key.pem" --cert "$maker_dir/codesign.crt.pem" "${libraries[@]}" >/dev/null
fi
if [ "$windows" = 1 ]; then
  # The list names every library and the agent's own file, lumivane45.exe, which a set-up tool
  # of another platform would not look for by itself.
  listed=()
  for library in "${libraries[@]}"; do listed+=("$(basename "$library")"); done
  run_admin sign-list --key "$maker_dir/maker.key.pem" "$dest" "${listed[@]}" "$program" >/dev/null
else
  run_admin sign-list --key "$maker_dir/maker.key.pem" "$dest" >/dev/null
fi

# --- Start at logon ---------------------------------------------------------------------------
if [ "$autostart" = 1 ]; then
  [ "$windows" = 0 ] || { echo "stage.sh: --autostart makes a Linux desktop entry; a Windows folder has none" >&2; exit 2; }
  case "$dest" in *$'\n'*) echo "stage.sh: no autostart entry for a folder name with a line break" >&2; exit 2 ;; esac
  # Exec quotes the program and escapes \ " ` $ inside the quotes; the string rules of the
  # entry then double every backslash, and % is doubled for the field codes.
  exec_line="\"$(printf '%s' "$dest/lumivane45" | sed -e 's/[\\"`$]/\\&/g')\""
  exec_line=$(printf '%s' "$exec_line" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g')
  folder_value=$(printf '%s' "$dest" | sed -e 's/\\/\\\\/g')
  entry=$(<"$repo/resources/lumivane45-autostart.desktop")
  entry=${entry//@EXEC@/"$exec_line"}
  entry=${entry//@FOLDER@/"$folder_value"}
  autostart_dir="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
  mkdir -p "$autostart_dir"
  printf '%s\n' "$entry" > "$autostart_dir/lumivane45.desktop"
  chmod 0644 "$autostart_dir/lumivane45.desktop"
  echo "autostart entry $autostart_dir/lumivane45.desktop"
fi

echo "staged $dest"
