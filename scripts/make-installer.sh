#!/usr/bin/env bash
# Makes the Windows installer with Debian's NSIS from a staged Windows program folder:
#   scripts/make-installer.sh [--test-build] [i686|x86_64] [PROGRAM_FOLDER]
# PROGRAM_FOLDER defaults to build-win32/stage or build-win64/stage (scripts/build-windows.sh
# stages it); the installer is written beside it, as lumivane45-setup-<arch>.exe. The agent installed is
# the build's program with the desktop shell (desktop/lumivane45.exe) when it is there, in place
# of the folder's headless one; programs are installed without their debugging symbols. The
# folder's credentials and setting.ini are left out: the installer makes the credentials of each
# installation on the machine it installs on (packaging/windows/lumivane45.nsi).
# With LUMIVANE_SIGN_PKCS12 (and LUMIVANE_SIGN_PASSWORD_FILE, LUMIVANE_SIGN_TIMESTAMP_URL: see
# scripts/sign-windows.sh) the installed programs, the uninstaller and the installer are signed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# --test-build: the folder may hold test doubles (the fixture libraries, which answer every call
# with its own log line); without it such a folder is refused, so that no installer for users
# carries them. An installer made with it says "(test build)" in its product name.
test_build=0
arguments=()
for argument in "$@"; do
  case "$argument" in
    --test-build) test_build=1 ;;
    *) arguments+=("$argument") ;;
  esac
done
set -- "${arguments[@]}"
arch=${1:-x86_64}
case "$arch" in
  x86_64) build_dir=$repo/build-win64 ;;
  i686) build_dir=$repo/build-win32 ;;
  *) echo "usage: $0 [--test-build] [i686|x86_64] [PROGRAM_FOLDER]" >&2; exit 2 ;;
esac
payload=${2:-$build_dir/stage}
[ -d "$payload" ] || { echo "make-installer: no program folder $payload (scripts/build-windows.sh $arch stages it)" >&2; exit 1; }
payload=$(cd "$payload" && pwd)
for program in lumivane45.exe lumivane-admin.exe; do
  [ -f "$payload/$program" ] || { echo "make-installer: $payload has no $program" >&2; exit 1; }
done

doubles=$(grep -l -a LUMIVANE_FIXTURE_LOG "$payload"/*.dll "$payload"/*.DLL 2>/dev/null || true)
if [ -n "$doubles" ] && [ "$test_build" = 0 ]; then
  echo "make-installer: $payload holds test doubles, not the component libraries:" $doubles >&2
  echo "make-installer: stage the vendors' libraries, or say --test-build for an installer of tests" >&2
  exit 1
fi
marks=()
[ "$test_build" = 0 ] || marks=(-DTEST_BUILD)

. "$repo/scripts/apt.sh"
install_missing make-installer.sh nsis binutils-mingw-w64 osslsigncode

# What is installed: the folder's files without what belongs to one installation (credentials,
# setting.ini, install.ini's secret values, which make-credentials makes on the machine); and
# for the uninstaller, which removes the files installed by name, one Delete line each.
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-installer.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/payload"
for file in "$payload"/*; do
  name=$(basename "$file")
  [ -f "$file" ] || continue
  case "$name" in VESK.crt|localhost.crt.der|localhost.key.der|setting.ini) continue ;; esac
  case "$name" in *'"'*|*'$'*|*'`'*) echo "make-installer: cannot install a file named $name" >&2; exit 1 ;; esac
  if [ "$name" = lumivane45.exe ] && [ -f "$build_dir/desktop/lumivane45.exe" ]; then
    cp "$build_dir/desktop/lumivane45.exe" "$work/payload/$name"
  elif [ "$name" = install.ini ]; then
    sed -E '/^[[:space:]]*(settingKey|defaultServerAuthCode|symCryptText)[[:space:]]*=/Id' "$file" > "$work/payload/$name"
  else
    cp "$file" "$work/payload/$name"
  fi
  printf '  Delete "$INSTDIR\\%s"\n' "$name" >> "$work/payload.nsh"
done
# Only the programs: a component library's signature covers its bytes as they are. A program
# signed already loses its signature first (stripping would break it), and is signed again after.
for program in "$work/payload"/*.exe; do
  if command -v osslsigncode >/dev/null && osslsigncode extract-signature -in "$program" -out "$work/old.p7" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$program" -out "$work/unsigned.exe" >/dev/null
    mv "$work/unsigned.exe" "$program"
  fi
done
"$arch-w64-mingw32-strip" "$work/payload"/*.exe
signing=()
if [ -n "${LUMIVANE_SIGN_PKCS12:-}" ]; then
  "$repo/scripts/sign-windows.sh" "$work/payload"/*.exe
  # makensis signs the uninstaller it writes into the installer as it makes it.
  signing=(-DSIGN="$repo/scripts/sign-windows.sh")
fi

out_dir=$(dirname "$payload")
setup=$out_dir/lumivane45-setup-$arch.exe
version=$(sed -n 's/^project(lumivane .*VERSION \([0-9.]*\)).*/\1/p' "$repo/CMakeLists.txt")
makensis -V2 -DARCH="$arch" -DPAYLOAD="$work/payload" -DPAYLOAD_LIST="$work/payload.nsh" -DVERSION="$version" \
  "${signing[@]}" "${marks[@]}" -DOUTFILE="$setup" "$repo/packaging/windows/lumivane45.nsi"
[ -z "${LUMIVANE_SIGN_PKCS12:-}" ] || "$repo/scripts/sign-windows.sh" "$setup"
echo "installer $setup"
