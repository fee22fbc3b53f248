#!/usr/bin/env bash
# Installs what only the browser tests need, from Debian packages. It may fail (no such package
# on this system, no network): scripts/test.sh goes on, and each browser test then skips itself
# and says what is missing.
set -uo pipefail

packages=(
  firefox-esr   # the Firefox trust set-up, proven in a real Firefox
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps-optional.sh: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
  echo "deps-optional.sh: could not install ${missing[*]}; the browser tests will skip" >&2
  exit 1
fi
