#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to cmake's configure step.
# Compiles through ccache when it is installed (scripts/deps.sh installs it; its cache is outside
# the repo, ~/.cache/ccache), so that a fresh clone rebuilds only what changed; LUMIVANE_CCACHE=0
# compiles without it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build}
. "$repo/scripts/ccache.sh"
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${compiler_launcher[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
