#!/usr/bin/env bash
# deb_test.sh BUILD_DIR: builds the Debian package, installs it into this
# machine with apt-get, starts the installed program and removes the package
# again. It changes the system, so it runs only in CI (CI=true); elsewhere
# it reports itself skipped.
set -euo pipefail
build=${1:?usage: deb_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
if [ "${CI:-}" != "true" ] || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installs a package into the system; runs in CI only"
  exit 77
fi
out=$(mktemp -d)
trap 'apt-get remove -y -qq vantiro >/dev/null 2>&1 || true; rm -rf "$out"' EXIT

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/vantiro_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libopencv' || { echo "no computed dependencies" >&2; exit 1; }
dpkg-deb -f "$deb" Recommends | grep -q 'qtwayland5' || { echo "qtwayland5 is not recommended" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'libqt5dbus5' || { echo "the D-Bus tray library is not a dependency" >&2; exit 1; }
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
"$here/start_and_quit.sh" /usr/bin/vantiro
