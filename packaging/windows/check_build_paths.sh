#!/usr/bin/env bash
# Fails when the executable names a folder of the machine that built it:
# the checkout's folder, or anything under /root, /home or /tmp, in its
# narrow or its UTF-16 strings.
#
#   check_build_paths.sh EXE CHECKOUT
set -euo pipefail
exe=$1 checkout=$2
found=$({ strings -a "$exe"; strings -a -e l "$exe"; } |
  grep -F -e "$checkout" -e /root -e /home -e /tmp | sort -u || true)
if [ -n "$found" ]; then
  echo "check_build_paths: $(basename "$exe") names $(wc -l <<<"$found") folders of the build machine, as:" >&2
  head -10 <<<"$found" >&2
  exit 1
fi
echo "check_build_paths: $(basename "$exe") names no folder of the build machine"
