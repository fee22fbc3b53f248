#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages. Quiet and quick when all is there.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config
  libcpp-httplib-dev libssl-dev openssl
  qt6-base-dev libqt6dbus6
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wrk curl
  libnss3-tools
  # the software token of scripts/software-token.sh and the token tests: SoftHSM2, pkcs11-tool
  softhsm2 opensc
  # the PKCS#11 component: p11-kit's PKCS#11 header and proxy module, Debian's pinentry
  p11-kit libp11-kit-dev pinentry-curses
  # device keys: OpenSSL's tpm2 provider, and a simulated TPM for its tests
  tpm2-openssl swtpm libtss2-tcti-swtpm0
  # desktop shell: Qt's translations (question-box buttons), a private D-Bus for the lock-notice
  # tests, and a desktop to run the agent in (virtual X display, tray host, input, CJK font,
  # autostart launcher and checker)
  qt6-translations-l10n dbus xvfb trayer xdotool x11-utils fonts-noto-cjk libglib2.0-bin desktop-file-utils
)

. "$(dirname "$0")/apt.sh"
install_missing deps.sh "${packages[@]}"
