#!/usr/bin/env bash
# make_screenshots.sh [BUILD_DIR]: remakes the README's pictures. The tray
# tests take them on their private X display (a tray host with the open menu,
# the preview window on a photographed face); this trims the empty desktop
# around them and puts them here in docs/. Touches no display of yours.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$repo_root"
build=${1:-build/debug}

unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
cmake --build "$build" --target app_test tray_tint2_test vantiro
ctest --test-dir "$build" --output-on-failure \
  -R 'fetch_test_photos|TrayEndToEnd.*HostAlreadyRunning|WindowManagerCloseLeavesItOn'

shots="$build/tests/app"
convert "$shots/tray_menu.png" -fuzz 2% -trim +repage docs/tray_menu.png
convert "$shots/preview_window.png" -fuzz 2% -trim +repage docs/preview_window.png
echo "updated docs/tray_menu.png and docs/preview_window.png"
