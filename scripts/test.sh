#!/usr/bin/env bash
# Installs what is missing, builds in Debug with warnings as errors and runs
# every test. Works with no display, no sound server and no camera: the tests
# start their own private X display and sound server and use video files as
# cameras, so nothing of the user's own session is touched.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
cd "$repo_root"

ensure_packages scripts/deps/build.txt scripts/deps/test.txt

# Nothing the tests start may reach the session this script was started in.
unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER PULSE_RUNTIME_PATH DBUS_SESSION_BUS_ADDRESS

cmake --preset debug
cmake --build --preset debug -j "$(build_jobs)"

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] && bash "$extra"
done

# CTest's summary line is the last thing printed.
ctest --preset debug -j "$(build_jobs)" --timeout 600
