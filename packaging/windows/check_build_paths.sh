#!/usr/bin/env bash
# Fails when the executable names a folder of the machine that built it:
# the checkout's folder, or anything under /root, /home or /tmp, in its
# narrow or its UTF-16 strings. GCC builds a short string constant in code,
# eight bytes to an instruction, so a folder may also stand there in pieces
# with the instruction bytes between them: the checkout's first eight
# characters are looked for alone too (the other folders are shorter).
#
#   check_build_paths.sh EXE CHECKOUT
set -euo pipefail
exe=$1 checkout=$2
found=$({ strings -a "$exe"; strings -a -e l "$exe"; } |
  grep -F -e "$checkout" -e "${checkout:0:8}" -e /root -e /home -e /tmp | sort -u || true)
if [ -n "$found" ]; then
  echo "check_build_paths: $(basename "$exe") names $(wc -l <<<"$found") folders of the build machine, as:" >&2
  head -10 <<<"$found" >&2
  exit 1
fi
echo "check_build_paths: $(basename "$exe") names no folder of the build machine"
