#!/usr/bin/env bash
# untouched_check_test.sh UNTOUCHED_SH: the check that ends scripts/test.sh,
# each row in a world of its own (a user's home, a machine's /tmp): a run
# guarded as test.sh guards it does its row's work, while another program of
# the user's does its own, and the check must name exactly what the run
# left. Every row's run is teed into a log in the user's home, as
# `./scripts/test.sh | tee ~/test.log` does.
set -euo pipefail
source "${1:?usage: untouched_check_test.sh UNTOUCHED_SH}"

work=$(mktemp -d)
neighbour_pid=
end_neighbour() {
  if [ -n "$neighbour_pid" ] && [ "$neighbour_pid" -gt 1 ]; then
    kill "$neighbour_pid" 2>/dev/null || true
    wait "$neighbour_pid" 2>/dev/null || true
  fi
  neighbour_pid=
}
trap 'end_neighbour; rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# What a test helper does with what it makes in the machine's /tmp (see
# tests/support/process/made_outside.h).
note() { stat -c '%i %.9W %n' "$1" >>"$VANTIRO_TEST_MADE_OUTSIDE"; }

# $machine_tmp stands for /tmp, $user_home for the user's home.

# What the run's processes do, in the guarded environment.
run_nothing() { :; }
run_and_clean_up() {
  # A test's scratch home, a server's runtime socket, an X display of the
  # run's, a sound server's folder in /tmp: all made, noted and gone again.
  mkdir -p "$TMPDIR/vantiro-test-home-1/home/.cache"
  touch "$XDG_RUNTIME_DIR/socket" "$machine_tmp/.X11-unix/X42" "$machine_tmp/vantiro-pulse-a1"
  note "$machine_tmp/.X11-unix/X42"
  note "$machine_tmp/vantiro-pulse-a1"
  echo build >"$user_home/checkout/output"
  rm -r "$TMPDIR/vantiro-test-home-1" "$XDG_RUNTIME_DIR/socket"
  rm "$machine_tmp/.X11-unix/X42" "$machine_tmp/vantiro-pulse-a1"
}
run_leaves_home_files() {
  mkdir -p "$HOME/.cache/fontconfig" "$XDG_CONFIG_HOME/QtProject"
  touch "$HOME/.cache/fontconfig/a.cache-8" "$HOME/.cache/fontconfig/b.cache-8" "$HOME/.history"
  touch "$XDG_CONFIG_HOME/QtProject/settings.conf"
}
run_leaves_tmp_and_runtime() {
  mkdir -p "$TMPDIR/vantiro-display-Ab12Cd/xvfb"
  touch "$TMPDIR/vantiro-display-Ab12Cd/xvfb/log" "$XDG_RUNTIME_DIR/wayland-1"
}
run_leaves_x_socket_and_lock() {
  touch "$machine_tmp/.X11-unix/X42" "$machine_tmp/.X42-lock" "$machine_tmp/.X11-unix/X43"
  note "$machine_tmp/.X11-unix/X42"
  note "$machine_tmp/.X42-lock"
  note "$machine_tmp/.X11-unix/X43"
  rm "$machine_tmp/.X11-unix/X43"
}
run_display_number_taken_again() {
  # The run's display :42 ends; another program's X server then takes the
  # free number (a moment later: file times have a granularity of a few ms,
  # and a file system may hand the freed inode out again).
  touch "$machine_tmp/.X11-unix/X42"
  note "$machine_tmp/.X11-unix/X42"
  rm "$machine_tmp/.X11-unix/X42"
  sleep 0.05
  touch "$machine_tmp/.X11-unix/X42"
}
run_removes_its_runtime_folder() { rmdir "$XDG_RUNTIME_DIR"; }

# What the user's other programs do meanwhile, with the user's own HOME.
neighbour_idle() { :; }
neighbour_writes() {
  # A browser's cache, an editor's saves, ssh, another program's X server
  # and temporary folders, again and again until the row ends.
  local i=0
  mkdir -p "$HOME/.cache/browser" "$HOME/.ssh"
  while :; do
    echo "$i" >>"$HOME/.cache/browser/cache"
    echo "$i" >"$HOME/notes.txt~" && mv "$HOME/notes.txt~" "$HOME/notes.txt"
    touch "$HOME/.ssh/known_hosts" "$machine_tmp/.X11-unix/X7" "$machine_tmp/.X7-lock"
    mkdir -p "$machine_tmp/other-program-$i"
    i=$((i + 1))
    sleep 0.01
  done
}

# row NAME RUN NEIGHBOUR EXPECTED: EXPECTED is the check's report without its
# first line, TMP for the machine's /tmp, empty when the check must pass.
row() {
  local name=$1 run=$2 neighbour=$3 expected=$4
  local world
  world=$(mktemp -d "$work/world.XXXXXX")
  user_home="$world/home" machine_tmp="$world/tmp"
  mkdir -p "$user_home/checkout" "$machine_tmp/.X11-unix"
  local guard
  guard=$(mktemp -d "$machine_tmp/vantiro-run.XXXXXX")
  (
    trap end_neighbour EXIT
    export HOME="$user_home" TMPDIR="$machine_tmp"
    "$neighbour" &
    neighbour_pid=$!
    # The user's program is at work before the run starts.
    sleep 0.05
    {
      untouched_guard "$guard"
      "$run"
      echo "run done"
      if untouched_check "$guard" 2>"$world/report"; then echo passed >"$world/status"; fi
    } | tee "$user_home/test.log" >/dev/null
  )
  local passed=0
  [ ! -e "$world/status" ] || passed=1
  [ "$(cat "$user_home/test.log")" = "run done" ] || fail "$name: the teed log holds $(cat "$user_home/test.log")"
  if [ -z "$expected" ]; then
    [ "$passed" -eq 1 ] || fail "$name: the check failed: $(cat "$world/report")"
    return
  fi
  [ "$passed" -eq 0 ] || fail "$name: the check passed"
  local header="The run left these behind (in its own folders under $guard, or in /tmp):"
  [ "$(head -1 "$world/report")" = "$header" ] || fail "$name: the report begins $(head -1 "$world/report")"
  diff <(printf '%s\n' "$expected") <(tail -n +2 "$world/report" | sed "s|$machine_tmp|TMP|g") ||
    fail "$name: the report differs (above: expected < > got)"
}

row "a run that leaves nothing" run_nothing neighbour_idle ""
row "a run that removes all it made" run_and_clean_up neighbour_idle ""
row "the user's programs write into the home and /tmp during the run" run_and_clean_up \
  neighbour_writes ""
row "another program takes the run's display number after it" run_display_number_taken_again \
  neighbour_idle ""
row "files left in the run's home and configuration folder" run_leaves_home_files neighbour_writes \
  "  left:    home/.cache/ (3 inside)
  left:    home/.history
  left:    config/QtProject/ (1 inside)"
row "a folder left in the run's TMPDIR, a socket in its runtime folder" run_leaves_tmp_and_runtime \
  neighbour_writes "  left:    runtime/wayland-1
  left:    tmp/vantiro-display-Ab12Cd/ (2 inside)"
row "an X socket and lock of the run's display left in /tmp" run_leaves_x_socket_and_lock \
  neighbour_writes "  left:    TMP/.X11-unix/X42
  left:    TMP/.X42-lock"
row "the run removed its own runtime folder" run_removes_its_runtime_folder neighbour_idle \
  "  removed: runtime (XDG_RUNTIME_DIR)"

# Many entries left, too many for sort's memory: its temporary files, made
# while the guard's TMPDIR is being listed, are the check's own and never
# named. A small buffer stands in for many.
many="$work/many"
mkdir -p "$many"
(
  untouched_guard "$many"
  (cd "$TMPDIR" && seq -f 'vantiro-left-with-a-long-name-%06g' 3000 | xargs touch)
  sort() { command sort -S 64K "$@"; }
  untouched_check "$many" 2>"$work/report"
) && fail "the check passed with 3000 entries left"
named=$(grep -c '^  left:    tmp/' "$work/report" || true)
others=$(tail -n +2 "$work/report" | grep -vc '^  left:    tmp/vantiro-left-with-a-long-name-' || true)
[ "$named" -eq 3000 ] && [ "$others" -eq 0 ] ||
  fail "3000 entries left, the report named $named of them and $others others"

echo "untouched check: passes a run that leaves nothing whatever the user's programs do, names what a run left"
