#!/usr/bin/env bash
# Installs what is missing, builds Vantiro in Release and starts it.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
cd "$repo_root"

ensure_packages scripts/deps/build.txt
cmake --preset release >/dev/null
cmake --build --preset release -j "$(build_jobs)"
exec ./build/release/src/app/vantiro
