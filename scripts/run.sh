#!/usr/bin/env bash
# Installs what is missing, builds Vantiro in Release and starts it in the
# foreground, in the desktop session this is run from (it needs a display
# with a system tray); Quit in the icon's menu or Ctrl+C here ends it, with
# the volume put back.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
cd "$repo_root"

ensure_packages scripts/deps/build.txt
cmake --preset release >/dev/null
cmake --build --preset release -j "$(build_jobs)"
exec ./build/release/src/program/vantiro
