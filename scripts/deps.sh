#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages; with --run only what building and
# running the agent needs. Quiet and quick when all is there.
set -euo pipefail

# What building and running the agent needs (scripts/run.sh installs only these).
run_packages=(
  g++ cmake make pkg-config
  libcpp-httplib-dev libssl-dev openssl
  # the build configures the test tree, where the test doubles of the component libraries live
  libgtest-dev libgmock-dev
  qt6-base-dev libqt6dbus6 qt6-translations-l10n
  # Firefox trust of the agent's certificate (certutil), and run.sh's check of a running copy
  libnss3-tools curl
  # the PKCS#11 component: p11-kit's header and proxy module, Debian's pinentry; the software
  # token of scripts/software-token.sh: SoftHSM2, pkcs11-tool
  p11-kit libp11-kit-dev pinentry-curses softhsm2 opensc
)
# What the test suite and the benchmarks need beside those.
test_packages=(
  libbenchmark-dev wrk
  # the compilers' output kept between builds and clones (scripts/ccache.sh)
  ccache
  # device keys: OpenSSL's tpm2 provider, and a simulated TPM for its tests
  tpm2-openssl swtpm libtss2-tcti-swtpm0
  # desktop shell: a private D-Bus for the lock-notice tests, and a desktop to run the agent in
  # (virtual X display, tray host, input, CJK font, autostart launcher and checker)
  dbus xvfb trayer xdotool x11-utils fonts-noto-cjk libglib2.0-bin desktop-file-utils
  # the Debian package (scripts/make-deb.sh) and its test in a Debian chroot
  debhelper dpkg-dev fakeroot lintian help2man icoutils debootstrap
)

. "$(dirname "$0")/apt.sh"
if [ "${1:-}" = --run ]; then
  install_missing deps.sh "${run_packages[@]}"
else
  install_missing deps.sh "${run_packages[@]}" "${test_packages[@]}"
fi
