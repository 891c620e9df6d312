#!/usr/bin/env bash
# Installs what is missing, builds Vantiro in Release and starts it in the
# foreground, in the desktop session this is run from (it needs a display
# with a system tray); Quit in the icon's menu or Ctrl+C here ends it, with
# the volume put back. Run where there is no display, it builds and says how
# to start the program from the desktop.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
cd "$repo_root"

ensure_packages scripts/deps/build.txt
cmake --preset release >/dev/null
cmake --build --preset release -j "$(build_jobs)"
program=./build/release/src/program/vantiro
# From an SSH shell or a text console the build is what can be done here:
# say so, rather than end on the program's own refusal as if a step failed.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Built $repo_root/${program#./}."
  echo "No display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so it is not started."
  echo "To start it, run ./scripts/run.sh (or the program itself) from a terminal in your" \
    "desktop session."
  exit 0
fi
exec "$program"
