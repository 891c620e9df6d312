#!/usr/bin/env bash
# include_check_test.sh CHECK_INCLUDES_SH SRC: the include check of
# scripts/test.sh, on copies of the real source tree. The copy as it is must
# pass; each row plants one include in it, and the check must fail naming
# exactly that file and line, with the row's reason, and nothing else.
set -euo pipefail
check=${1:?usage: include_check_test.sh CHECK_INCLUDES_SH SRC}
real_src=${2:?usage: include_check_test.sh CHECK_INCLUDES_SH SRC}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

fresh_copy() {
  rm -rf "$work/src"
  cp -r "$real_src" "$work/src"
}

fresh_copy
if ! output=$(bash "$check" "$work/src" 2>&1); then
  fail "the tree as it is breaks the map:"$'\n'"$output"
fi
[[ $output == "Include check: "*" run down the floors, none across a platform." ]] ||
  fail "the passing run's summary: $output"

# file (under src/) | include line planted at its end | reason the check gives
rows=(
  'volume/volume.cpp|#include "app/vantiro_app.h"|runs up the floors, from volume to app'
  'tray/tray.h|#include "app/status_text.h"|runs up the floors, from tray to app'
  'app/worker_tick.cpp|#include "program/program.h"|runs up the floors, from app to program'
  'platform/data_dirs.cpp|#include "distance/distance.h"|runs up the floors, from platform to distance'
  'volume/volume.h|#  include   "tray/tray.h"|runs up the floors, from volume to tray'
  'distance/distance.cpp|#include "volume/volume.h"|runs sideways, from distance to volume on the same floor'
  'common/rounding.h|#include "platform/data_dirs.h"|runs sideways, from common to platform on the same floor'
  'preview/window_owner_linux.cpp|#include "platform/shell_win32.h"|crosses platforms, from a Linux file to a Windows one'
  'tray/startup_error_windows.cpp|#include "tray/desktop_notify_qt.h"|crosses platforms, from a Windows file to a Linux one'
  'volume/volume_coreaudio.cpp|#include "platform/private_runtime_dir_linux.h"|crosses platforms, from a Windows file to a Linux one'
  'platform/data_dirs_windows.cpp|#include "platform/private_runtime_dir_linux_internal.h"|crosses platforms, from a Windows file to a Linux one'
  'app/vantiro_app.cpp|#include "platform/own_security_windows.h"|a file for both systems includes one built on Windows only'
  'program/program.cpp|#include "tray/tray_qt.h"|a file for both systems includes one built on Linux only'
  'distance/distance.cpp|#include "../app/vantiro_app.h"|names its folder by a relative path'
  'volume/volume.cpp|#include "gui/window.h"|gui is no folder of the map'
  'gui/window.cpp|#include "common/rounding.h"|the file is in no folder of the map'
)

for row in "${rows[@]}"; do
  IFS='|' read -r file planted reason <<<"$row"
  fresh_copy
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$planted" >>"$work/src/$file"
  line=$(wc -l <"$work/src/$file")
  target=${planted#*\"}
  target=${target%\"*}
  status=0
  output=$(bash "$check" "$work/src" 2>&1) || status=$?
  [ "$status" -ne 0 ] || fail "$file: '$planted' passed"
  expected="src/$file:$line: #include \"$target\": $reason"
  faults=$(grep -c '^src/' <<<"$output" || true)
  if [ "$faults" -ne 1 ] || ! grep -qxF "$expected" <<<"$output"; then
    fail "$file: '$planted': expected only"$'\n'"  $expected"$'\n'"got"$'\n'"$output"
  fi
done
echo "include check: the tree passes; ${#rows[@]} planted includes each named by file and line"
