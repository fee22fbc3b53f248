#!/usr/bin/env bash
# Cross-builds the Windows program with Debian's mingw-w64: build-win64/ (x86_64, the default) or
# build-win32/ (i686). OpenSSL for mingw is not packaged: it is built once from Debian's source
# package into a cache folder outside the work tree and reused; so is cpp-httplib's single-file
# header, which only Debian's source package carries.
#   scripts/build-windows.sh [i686|x86_64] [cmake configure arguments...]
# Environment: LUMIVANE_WIN_TARGETS (targets to build; default all), LUMIVANE_CACHE (cache folder),
# LUMIVANE_JOBS (parallel jobs; default every core), LUMIVANE_SIGN_PKCS12 and the other signing
# variables of scripts/sign-windows.sh (sign the programs before staging, and the installer).
# A build of all targets is then staged as a Windows program folder, <build>/stage
# (scripts/stage.sh --windows --fixtures), with the set-up tool run under wine: the build's own
# for x86_64, build-win64's for i686 (wine runs no 32-bit program here; the files it makes are
# the same), no stage when there is none.
# Exits 3 when the toolchain, OpenSSL or httplib.h cannot be made, so callers can tell that apart
# from a failing build.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

arch=${1:-x86_64}
[ $# -gt 0 ] && shift
case "$arch" in
  x86_64) openssl_target=mingw64; openssl_options=(); build_dir=$repo/build-win64 ;;
  # The 32-bit assembler sources of Debian's OpenSSL come out with ELF GOT relocations, which the
  # COFF assembler cannot represent: the C implementations are built instead.
  i686) openssl_target=mingw; openssl_options=(no-asm); build_dir=$repo/build-win32 ;;
  *) echo "usage: $0 [i686|x86_64] [cmake arguments...]" >&2; exit 2 ;;
esac
triple=$arch-w64-mingw32
cache=${LUMIVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivane}
# Every core (LUMIVANE_JOBS to choose another number).
jobs=${LUMIVANE_JOBS:-$(nproc)}

cannot() { echo "build-windows: $*" >&2; exit 3; }

# The toolchain (posix threads, for std::thread), GoogleTest's sources, the runner for the tests,
# and dpkg-source.
packages=(cmake make dpkg-dev "g++-mingw-w64-${arch//_/-}-posix" binutils-mingw-w64 googletest wine ccache)
# wine64 runs the x86_64 tests; the shell's window tests draw on a virtual X server (xvfb-run).
[ "$arch" = x86_64 ] && packages+=(wine64 xvfb xauth)
. "$repo/scripts/apt.sh"
install_missing build-windows.sh "${packages[@]}" || cannot "cannot install ${packages[*]}"
# Debian's alternatives pick the win32-thread compilers by default; name the posix ones.
command -v "$triple-gcc-posix" >/dev/null || cannot "$triple-gcc-posix is missing"
command -v "$triple-g++-posix" >/dev/null || cannot "$triple-g++-posix is missing"

# Source packages need deb-src entries: when apt knows none, the deb entries' mirrors get them
# (one-line lists and deb822 .sources files alike).
ensure_source_entries() {
  apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:' && return 0
  local sudo="" f
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb /deb-src /p' "$f"
  done | $sudo tee /etc/apt/sources.list.d/lumivane-deb-src.list >/dev/null
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && case "$f" in */lumivane-deb-src.sources) ;; *) sed 's/^Types: deb$/Types: deb-src/' "$f"; echo ;; esac
  done | $sudo tee /etc/apt/sources.list.d/lumivane-deb-src.sources >/dev/null
  $sudo apt-get update -qq
}

# fetch_source PACKAGE DIR: the newest version of a Debian source package whose files download
# whole, unpacked into DIR/PACKAGE-src; prints the version. (A security update's .dsc can be
# listed before the mirror serves it.)
fetch_source() {
  local package=$1 dir=$2 version
  mkdir -p "$dir"
  for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if (cd "$dir" && apt-get source -qq --download-only "$package=$version" >/dev/null 2>&1); then
      rm -rf "$dir/$package-src"
      (cd "$dir" && dpkg-source -q --no-check -x "${package}_${version#*:}.dsc" "$package-src" >/dev/null) || continue
      echo "$version"
      return 0
    fi
  done
  return 1
}

# One build of the cache at a time (two builds of this script, or CI beside a developer).
mkdir -p "$cache"
exec 8>"$cache/.lock"
flock 8

# OpenSSL: any finished cache of this architecture is reused (it carries a "complete" mark).
openssl_dir=
for d in "$cache"/mingw-"$arch"-openssl-*/; do
  [ -f "$d/complete" ] && openssl_dir=${d%/}
done
if [ -z "$openssl_dir" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-openssl.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "build-windows: building OpenSSL for $triple once (2 to 3.5 minutes on 2 quiet cores, at -j$jobs)"
  ensure_source_entries || cannot "cannot add deb-src entries for the Debian mirrors"
  version=$(fetch_source openssl "$work") || cannot "no openssl source package downloads whole"
  openssl_dir=$cache/mingw-$arch-openssl-${version#*:}
  (
    cd "$work/openssl-src"
    # Configure mingw64/mingw + --cross-compile-prefix; static libraries only; one make goal per
    # call (two goals in one call race each other).
    nice ./Configure "$openssl_target" no-shared no-tests "${openssl_options[@]}" --cross-compile-prefix="$triple-" \
      CC=gcc-posix CXX=g++-posix >"$work/configure.log" 2>&1
    nice make -j"$jobs" build_libs >"$work/make.log" 2>&1
  ) || { tail -n 20 "$work"/*.log >&2; cannot "the OpenSSL build for $triple failed"; }
  rm -rf "$openssl_dir"
  mkdir -p "$openssl_dir/lib" "$openssl_dir/include"
  cp "$work/openssl-src/libcrypto.a" "$work/openssl-src/libssl.a" "$openssl_dir/lib/"
  cp -r "$work/openssl-src/include/openssl" "$openssl_dir/include/"
  touch "$openssl_dir/complete"
  rm -rf "$work"
  trap - EXIT
fi

# httplib.h: the single-file header of Debian's cpp-httplib source package.
httplib_dir=
for d in "$cache"/cpp-httplib-*/; do
  [ -f "$d/httplib.h" ] && httplib_dir=${d%/}
done
if [ -z "$httplib_dir" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-httplib.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  ensure_source_entries || cannot "cannot add deb-src entries for the Debian mirrors"
  version=$(fetch_source cpp-httplib "$work") || cannot "no cpp-httplib source package downloads whole"
  [ -f "$work/cpp-httplib-src/httplib.h" ] || cannot "the cpp-httplib source has no httplib.h"
  httplib_dir=$cache/cpp-httplib-${version#*:}
  mkdir -p "$httplib_dir"
  cp "$work/cpp-httplib-src/httplib.h" "$httplib_dir/"
  rm -rf "$work"
  trap - EXIT
fi


flock -u 8
exec 8>&-

. "$repo/scripts/ccache.sh"
cmake -S "$repo" -B "$build_dir" "${compiler_launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw.cmake" -DLUMIVANE_MINGW_ARCH="$arch" \
  -DLUMIVANE_OPENSSL_ROOT="$openssl_dir" -DLUMIVANE_HTTPLIB_DIR="$httplib_dir" \
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
targets=()
for t in ${LUMIVANE_WIN_TARGETS:-}; do targets+=(--target "$t"); done
nice cmake --build "$build_dir" -j"$jobs" "${targets[@]}"

if [ -z "${LUMIVANE_WIN_TARGETS:-}" ]; then
  admin=$build_dir/lumivane-admin.exe
  [ "$arch" = i686 ] && admin=$repo/build-win64/lumivane-admin.exe
  if [ -f "$admin" ]; then
    # Signed before staging lists them: the component list holds each listed file's digest, and
    # a program signed after would no longer match its entry.
    if [ -n "${LUMIVANE_SIGN_PKCS12:-}" ]; then
      "$repo/scripts/sign-windows.sh" "$build_dir/lumivane45.exe" "$build_dir/lumivane-admin.exe" \
        "$build_dir/desktop/lumivane45.exe"
    fi
    "$repo/scripts/stage.sh" --windows --fixtures --build-dir "$build_dir" --admin "$admin" "$build_dir/stage"
    # The staged folder holds the fixture libraries, so its installer is one of tests.
    "$repo/scripts/make-installer.sh" --test-build "$arch" "$build_dir/stage"
  else
    echo "build-windows: not staged: no $admin to make the folder's credentials and list with"
  fi
fi
