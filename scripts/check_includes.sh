#!/usr/bin/env bash
# check_includes.sh [SRC]: every `#include "..."` under SRC (default: the
# checkout's src/) must run down the floors of the map in src/CMakeLists.txt
# and stay on its own platform. Names each include that does not, as
# file:line, and fails; prints one line of totals otherwise.
#
# Floors, top first: program, app, tray, the modules (distance, volume,
# preview), then platform and common. A file includes from its own folder or
# from a lower floor; not from a higher one, nor from another folder of its
# own floor (the modules know nothing of each other, platform and common
# nothing of ours).
#
# Platform, from the file name's last word (an `_internal` after it aside):
# `_linux`, `_qt` and `_pulse` are built on Linux only; `_windows`, `_win32`
# and `_coreaudio` on Windows only; any other file for both. A file of one
# platform does not include one of the other, and a file for both includes
# none of either: the other system's build would not find it.
set -euo pipefail

src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
cd "$src"
mapfile -t files < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) -printf '%P\n' | LC_ALL=C sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "Include check: no source file under $src" >&2
  exit 1
fi

# Named as from the checkout's root: src/app/vantiro_app.cpp:7.
awk -v shown="$(basename "$src")/" '
BEGIN {
  floor["program"] = 4; floor["app"] = 3; floor["tray"] = 2
  floor["distance"] = 1; floor["volume"] = 1; floor["preview"] = 1
  floor["platform"] = 0; floor["common"] = 0
  split("linux qt pulse", words, " ");     for (w in words) system_of[words[w]] = "Linux"
  split("windows win32 coreaudio", words, " "); for (w in words) system_of[words[w]] = "Windows"
  faults = 0; includes = 0
}
function platform(path,    name, n, parts) {
  name = path
  sub(/.*\//, "", name)
  sub(/\.[^.]*$/, "", name)
  sub(/_internal$/, "", name)
  n = split(name, parts, "_")
  if (n > 1 && (parts[n] in system_of)) return system_of[parts[n]]
  return ""
}
function fault(text) {
  printf "%s%s:%d: #include \"%s\": %s\n", shown, FILENAME, FNR, target, text
  faults++
}
FNR == 1 {
  here = FILENAME
  sub(/\/.*/, "", here)
  if (FILENAME !~ /\//) here = ""
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
  includes++
  target = $0
  sub(/^[^"]*"/, "", target)
  sub(/".*/, "", target)
  there = target
  if (there ~ /\//) sub(/\/.*/, "", there); else there = here
  if (!(here in floor)) { fault("the file is in no folder of the map"); next }
  if (target ~ /(^|\/)\.\.?\//) { fault("names its folder by a relative path"); next }
  if (!(there in floor)) { fault(there " is no folder of the map"); next }
  if (floor[there] > floor[here]) {
    fault("runs up the floors, from " here " to " there)
  } else if (floor[there] == floor[here] && there != here) {
    fault("runs sideways, from " here " to " there " on the same floor")
  }
  from = platform(FILENAME); to = platform(target)
  if (to != "" && from != to) {
    if (from == "") fault("a file for both systems includes one built on " to " only")
    else fault("crosses platforms, from a " from " file to a " to " one")
  }
}
END {
  if (faults > 0) {
    printf "Include check: %d of %d includes break the map (src/CMakeLists.txt).\n", faults, includes
    exit 1
  }
  printf "Include check: %d includes in %d files run down the floors, none across a platform.\n", includes, ARGC - 1
}
' "${files[@]}"
