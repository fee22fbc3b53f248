#!/usr/bin/env bash
# Makes the Debian package of the agent with Debian's own tools: a copy of the source tree with
# packaging/debian as its debian/ folder, built by dpkg-buildpackage (binary only, unsigned). The
# result is lumivane_VERSION_ARCH.deb and lumivane-dbgsym_VERSION_ARCH.deb (the debug information
# of the stripped programs and libraries) in OUT (default: build-deb/ of the repository), with the
# .changes and .buildinfo files. Build dependencies come from Debian packages
# (packaging/debian/control); scripts/deps.sh installs them.
#
# usage: scripts/make-deb.sh [--version VERSION] [--maker-dir DIR] [--out DIR] [--work DIR] [--no-lintian]
#
# --version: the package version (default: the project's version in CMakeLists.txt).
# --maker-dir: the maker's keys that sign the component files and the component list (maker.key.pem,
#   codesign.key.pem, codesign.crt.pem, componentList.pub.pem, componentSigners.pem; make them once
#   with scripts/maker-keys.sh DIR and keep them, so that every release is signed by the same
#   maker). Without it the package is signed with throw-away keys made for this build and deleted
#   afterwards. Either way only the public parts enter the package.
# --work: keep the source copy and its build tree in DIR between runs, so that a second run
#   builds only what changed (default: a temporary folder, removed afterwards).
# --no-lintian: skip the lintian check (by default the script fails on any lintian error).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
version=""
maker_dir=""
out="$repo/build-deb"
lintian=1
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --maker-dir) maker_dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --work) keep=$2; shift 2 ;;
    --no-lintian) lintian=0; shift ;;
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "make-deb.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in dpkg-buildpackage dh help2man icotool; do
  command -v "$tool" >/dev/null || { echo "make-deb.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -n "$version" ] || version=$(sed -n 's/^project(lumivane .*VERSION \([0-9.]*\)).*/\1/p' "$repo/CMakeLists.txt")
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || { echo "make-deb.sh: not a package version: $version" >&2; exit 2; }

temporary=$(mktemp -d)
trap 'rm -rf "$temporary"' EXIT
work=$temporary
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
fi
if [ -z "$maker_dir" ]; then
  maker_dir="$temporary/maker"
  "$repo/scripts/maker-keys.sh" "$maker_dir"
fi
maker_dir=$(cd "$maker_dir" && pwd)
for file in maker.key.pem codesign.key.pem codesign.crt.pem componentList.pub.pem componentSigners.pem; do
  [ -f "$maker_dir/$file" ] || { echo "make-deb.sh: no $file in $maker_dir" >&2; exit 1; }
done

# The source tree as git sees it (tracked and new files, not the ignored build folders).
source="$work/lumivane-$version"
mkdir -p "$source"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' file; do [ -e "$repo/$file" ] && printf '%s\0' "$file"; done |
  tar -C "$repo" --null -T - -cf - | tar -xf - -C "$source"
rm -rf "$source/debian"
cp -a "$repo/packaging/debian" "$source/debian"
cat > "$source/debian/changelog" <<CHANGELOG
lumivane ($version) unstable; urgency=medium

  * Release $version.

 -- Lumivane developers <packaging@lumivane.example.org>  $(date -R)
CHANGELOG

(cd "$source" && LUMIVANE_MAKER_DIR="$maker_dir" DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc ${keep:+-nc} >"$work/build.log" 2>&1) || { tail -n 60 "$work/build.log" >&2; echo "make-deb.sh: dpkg-buildpackage failed" >&2; exit 1; }
mkdir -p "$out"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes="lumivane_${version}_${arch}.changes"
for file in "$work"/lumivane_"$version"_* "$work"/lumivane-dbgsym_"$version"_*; do
  [ -e "$file" ] && mv "$file" "$out/"
done
# The private keys must never be in the package: check, whatever the rules did.
if dpkg-deb -c "$out/lumivane_${version}_${arch}.deb" | grep -E 'maker\.key|codesign\.key|\.key\.pem'; then
  echo "make-deb.sh: a private key is in the package" >&2; exit 1
fi
if [ "$lintian" = 1 ]; then
  command -v lintian >/dev/null || { echo "make-deb.sh: lintian is missing (scripts/deps.sh installs it)" >&2; exit 1; }
  lintian --fail-on error "$out/$changes" | tee "$out/lintian.txt"
fi
echo "$out/lumivane_${version}_${arch}.deb"
