#!/usr/bin/env bash
# start_and_quit.sh PROGRAM: starts PROGRAM on a private X display with a
# tray host, checks that it comes up and stays up (it found its icon and face
# detector, or it would have ended with an error), then ends it with SIGTERM
# and expects exit status 0. Never touches the caller's display or sound.
set -euo pipefail
program=${1:?usage: start_and_quit.sh PROGRAM}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private display; -displayfd picks a free number and reports it.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 -u "$fd" number || { echo "couldn't start a private X display" >&2; exit 1; }
# Its socket is in the machine's /tmp: noted for the test run's end check
# (tests/support/process/made_outside.h), which then knows it for the run's.
if [ -n "${VANTIRO_TEST_MADE_OUTSIDE:-}" ]; then
  stat -c '%i %.9W %n' "/tmp/.X11-unix/X$number" >>"$VANTIRO_TEST_MADE_OUTSIDE" 2>/dev/null || true
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
# Where no bus listens: unset, libdbus would try the session's own bus under
# $XDG_RUNTIME_DIR, then start one for the display that nobody ends.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
# Where no sound server listens: the program must not reach anybody's.
export PULSE_SERVER="unix:$work/no-sound-server"
# Every XDG folder, not only the ones the program reads: one inherited from
# the caller would get openbox's log and tint2's icon cache.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# tint2 writes a default configuration into its home: give it one of its own.
mkdir -p "$work/tint2-home"
HOME="$work/tint2-home" XDG_CONFIG_HOME="$work/tint2-home/.config" \
  XDG_CACHE_HOME="$work/tint2-home/.cache" tint2 >"$work/tint2.log" 2>&1 &
pids+=($!)
sleep 1

"$program" >"$work/out.log" 2>"$work/err.log" &
app=$!
for _ in $(seq 30); do
  sleep 0.1
  kill -0 "$app" 2>/dev/null || break
done
if ! kill -0 "$app" 2>/dev/null; then
  wait "$app" || true
  echo "the program ended by itself:" >&2
  cat "$work/err.log" >&2
  exit 1
fi
kill -TERM "$app"
status=0
wait "$app" || status=$?
if [ "$status" -ne 0 ]; then
  echo "exit status $status after SIGTERM:" >&2
  cat "$work/err.log" >&2
  exit 1
fi
if [ -n "$(ls -A "$XDG_CONFIG_HOME" 2>/dev/null)" ]; then
  echo "the program wrote files under its configuration directory:" >&2
  find "$XDG_CONFIG_HOME" >&2
  exit 1
fi
echo "started, stayed up and quit cleanly: $program"
