#!/usr/bin/env bash
# Installs what only the browser tests need: Debian packages, and playwright-core from npm. It may
# fail (no such package on this system, no network): scripts/test.sh goes on, and each browser
# test then skips itself and says what is missing.
set -uo pipefail

packages=(
  firefox-esr   # the Firefox trust set-up, proven in a real Firefox
  chromium      # the Chromium tests (tests/browser/chromium), driven by playwright-core
  clang libclang-rt-14-dev  # the fuzz targets (scripts/fuzz.sh): libFuzzer, ASan, UBSan
)

. "$(dirname "$0")/apt.sh"
status=0
if ! install_missing deps-optional.sh "${packages[@]}"; then
  echo "deps-optional.sh: could not install all of ${packages[*]}; the tests that need them will skip" >&2
  status=1
fi

# playwright-core for the Chromium tests, as tests/browser/package-lock.json pins it (it never
# downloads a browser: the tests use Debian's chromium). Nothing to do when it is there already.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
installed() {
  (cd "$browser_tests" && node -e 'const lock = require("./package-lock.json").packages["node_modules/playwright-core"];
    process.exit(lock.version === require("./node_modules/playwright-core/package.json").version ? 0 : 1)') 2>/dev/null
}
if ! command -v npm >/dev/null 2>&1; then
  echo "deps-optional.sh: npm is not installed; the Chromium tests will skip" >&2
  status=1
elif ! installed; then
  echo "deps-optional.sh: npm ci in tests/browser"
  if ! (cd "$browser_tests" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline >/dev/null); then
    echo "deps-optional.sh: npm ci failed; the Chromium tests will skip" >&2
    status=1
  fi
fi
# TypeScript for the client library's type check (clients/js, a development dependency only), as
# clients/js/package-lock.json pins it. Without it the test clients_js_types skips.
client_js="$(cd "$(dirname "$0")/.." && pwd)/clients/js"
if command -v npm >/dev/null 2>&1 && ! (cd "$client_js" && node -e 'process.exit(require("./package-lock.json").packages["node_modules/typescript"].version === require("./node_modules/typescript/package.json").version ? 0 : 1)') 2>/dev/null; then
  echo "deps-optional.sh: npm ci in clients/js"
  if ! (cd "$client_js" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline >/dev/null); then
    echo "deps-optional.sh: npm ci in clients/js failed; the client library's type check will skip" >&2
    status=1
  fi
fi
exit $status
