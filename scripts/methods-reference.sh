#!/bin/sh
# Writes docs/methods.json and docs/methods.md, the method reference, from the built set-up tool
# (BUILD_DIR, default build/). The unit test admin_methods_docs_current fails when they differ.
set -eu
cd "$(dirname "$0")/.."
admin="${BUILD_DIR:-build}/lumivane-admin"
[ -x "$admin" ] || { echo "methods-reference.sh: no $admin; build first (scripts/build.sh)" >&2; exit 1; }
"$admin" methods --json > docs/methods.json.new
"$admin" methods --markdown > docs/methods.md.new
mv docs/methods.json.new docs/methods.json
mv docs/methods.md.new docs/methods.md
echo "docs/methods.json and docs/methods.md written"
