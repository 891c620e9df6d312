#!/usr/bin/env bash
# Cross-compiles the Windows-only sources with mingw-w64 into
# build/windows-cross and runs their test program under wine, twice: with a
# default output device (wine's audio driver talking to a private PulseAudio
# server with a null sink) and with no device at all (a server address where
# nothing listens). Wine is never let near the user's own sound server or
# sound card: PULSE_SERVER always names a private socket, and wine's ALSA and
# OSS drivers are disabled.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$repo_root"

ensure_packages scripts/deps/test.txt

build=build/windows-cross
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/toolchain-mingw64.cmake" \
  -DVANTIRO_WINDOWS_SOURCES_ONLY=ON -DVANTIRO_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(build_jobs)"

if ! command -v wine >/dev/null; then
  echo "windows-cross: built; wine is not installed, so the test program was not run"
  exit 0
fi

scratch=$(mktemp -d /tmp/vantiro-wine-XXXXXX)
pulse_pid=
cleanup() {
  WINEPREFIX="$repo_root/$build/wineprefix" wineserver -k 2>/dev/null || true
  if [ -n "$pulse_pid" ]; then kill -KILL "$pulse_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -m 700 "$scratch/runtime"
mkdir "$scratch/home"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$scratch/home" \
  XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/home" \
  PULSE_RUNTIME_PATH="$scratch/runtime/pulse" PULSE_STATE_PATH="$scratch/state" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
  --realtime=no --high-priority=no --log-target=stderr \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$scratch/runtime/native" \
  "--load=module-null-sink sink_name=vantiro_wine_sink" >"$scratch/pulseaudio.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 100); do
  PULSE_SERVER="unix:$scratch/runtime/native" timeout 5 pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! PULSE_SERVER="unix:$scratch/runtime/native" timeout 5 pactl info >/dev/null 2>&1; then
  echo "windows-cross: the private PulseAudio server did not start:" >&2
  cat "$scratch/pulseaudio.log" >&2
  exit 1
fi

run_under_wine() {
  local server=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$repo_root/$build/wineprefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES="winealsa.drv,wineoss.drv,winemenubuilder.exe,mscoree,mshtml=d" \
    PULSE_SERVER="$server" HOME="$scratch/home" \
    timeout 300 wine "$build/cross/volume_windows_test.exe" "$@" 2>"$scratch/wine.log" || {
    echo "windows-cross: volume_windows_test.exe $* failed; wine said:" >&2
    tail -20 "$scratch/wine.log" >&2
    return 1
  }
}

# Wine's endpoint volume answers reads but refuses level changes (E_NOTIMPL),
# so with a device the program checks the refused-set path.
echo "windows-cross: volume_windows_test.exe with a default output device (wine)"
run_under_wine "unix:$scratch/runtime/native" --require-device --set-refused
echo "windows-cross: volume_windows_test.exe with no output device (wine)"
run_under_wine "unix:$scratch/no-server-here"
