#!/usr/bin/env bash
# Installs what is missing, builds Release in its own directory, runs every
# benchmark in interleaved rounds and prints the report. The programs start
# their own private X display (Xvfb with openbox; the start-up benchmark is
# its own tray host) and their own PulseAudio server with a null sink, so the
# user's display, sound and camera are never touched.
#
#   scripts/bench.sh [ROUNDS]      (default 3; each round takes about 9 min)
#
# The report's last lines are `key: value` pairs: medians over the rounds, and
# ratios taken within each round (a benchmark and its reference measured
# minutes apart would compare two different machine loads), then the median.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
cd "$repo_root"

rounds=${1:-3}
build="$repo_root/build/bench"
monitor_seconds=30
# SIZE_FORMAT: 320 x 240 in YUYV is what the program asks for; MJPG at
# 320 x 240 is what it could ask for instead; the others are cameras that
# cannot give 320 x 240.
v4l2_modes="320x240_YUYV 320x240_MJPG 640x480_YUYV 1280x720_MJPG 1920x1080_MJPG"
idle_seconds=10
startup_runs=3

ensure_packages scripts/deps/build.txt scripts/deps/test.txt

# Nothing started here may reach the session this script was started in. A
# bus address that leads nowhere keeps Qt from starting a session bus of its
# own; the tray icon then uses the X tray protocol of the private display.
unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER PULSE_RUNTIME_PATH
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/vantiro-bench-bus"

echo "Building Release in $build" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTIRO_BUILD_TESTS=OFF \
  -DVANTIRO_BUILD_TOOLS=OFF -DVANTIRO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(build_jobs)" >/dev/null
tests/data/fetch_photos.sh "$build/test-data"

bin="$build/bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
samples="$out/samples"   # lines: ROUND KEY VALUE
: >"$samples"

have() { [ -x "$bin/$1" ]; }

# csv_to_samples ROUND PREFIX FILE: one sample per benchmark, real and CPU
# time in ms (every benchmark here reports in ms).
csv_to_samples() {
  awk -F, -v r="$1" -v p="$2" '
    NR > 1 && $1 ~ /^"/ {
      name = $1; gsub(/"/, "", name)
      sub(/\/(process_time\/)?real_time$/, "", name)
      print r, p name ".real", $3
      print r, p name ".cpu", $4
    }' "$3" >>"$samples"
}

# kv_to_samples ROUND PREFIX: `key: value` lines on stdin.
kv_to_samples() {
  awk -v r="$1" -v p="$2" -F': ' 'NF == 2 && $2 ~ /^-?[0-9.]+$/ { print r, p $1, $2 }' >>"$samples"
}

run_logged() {  # NAME CMD...: output in $out/NAME.out and .err; a failure is reported
  local name=$1; shift
  if ! "$@" >"$out/$name.out" 2>"$out/$name.err"; then
    echo "  $name failed: $(tail -n 3 "$out/$name.err" | tr '\n' ' ')" >&2
    return 1
  fi
}

for round in $(seq 1 "$rounds"); do
  echo "Round $round of $rounds" >&2
  if run_logged distance "$bin/vantiro_distance_bench" --benchmark_min_time=1 \
      --benchmark_out="$out/distance.csv" --benchmark_out_format=csv; then
    csv_to_samples "$round" "" "$out/distance.csv"
  fi
  if have vantiro_volume_bench && run_logged volume "$bin/vantiro_volume_bench" \
      --benchmark_min_time=1 --benchmark_out="$out/volume.csv" --benchmark_out_format=csv; then
    csv_to_samples "$round" "" "$out/volume.csv"
  fi
  if have vantiro_volume_bench && VANTIRO_TEST_SOUND_SERVER=pipewire run_logged volume_pipewire \
      "$bin/vantiro_volume_bench" --benchmark_min_time=1 \
      --benchmark_out="$out/volume_pipewire.csv" --benchmark_out_format=csv; then
    csv_to_samples "$round" "pipewire." "$out/volume_pipewire.csv"
  fi
  if have vantiro_bench_app; then
    run_logged monitor "$bin/vantiro_bench_app" monitor "$monitor_seconds" &&
      kv_to_samples "$round" "monitor." <"$out/monitor.out"
    # The paced floor, right after and over as many ticks as the app just ran.
    ticks=$(awk -F': ' '$1 == "ticks" { print $2 }' "$out/monitor.out" 2>/dev/null)
    run_logged bare_tick "$bin/vantiro_bench_app" bare_tick "${ticks:-450}" &&
      kv_to_samples "$round" "bare_tick." <"$out/bare_tick.out"
    run_logged monitor_preview "$bin/vantiro_bench_app" monitor "$monitor_seconds" preview &&
      kv_to_samples "$round" "monitor_preview." <"$out/monitor_preview.out"
    # Camera 0 through OpenCV's V4L2 back end and the user-space camera, at
    # the size asked for and at the sizes of cameras that cannot give it,
    # each against the paced floor reading the same camera the same way.
    for mode in $v4l2_modes; do
      size=${mode%_*}
      format=${mode#*_}
      run_logged "monitor_v4l2_$mode" "$bin/vantiro_bench_app" monitor_v4l2 \
          "$monitor_seconds" "$size" "$format" &&
        kv_to_samples "$round" "monitor_v4l2_$mode." <"$out/monitor_v4l2_$mode.out"
      ticks=$(awk -F': ' '$1 == "ticks" { print $2 }' "$out/monitor_v4l2_$mode.out" 2>/dev/null)
      run_logged "bare_tick_v4l2_$mode" "$bin/vantiro_bench_app" bare_tick_v4l2 \
          "${ticks:-450}" "$size" "$format" &&
        kv_to_samples "$round" "bare_tick_v4l2_$mode." <"$out/bare_tick_v4l2_$mode.out"
    done
  fi
  if have vantiro_bench_startup; then
    run_logged startup "$bin/vantiro_bench_startup" "$build/src/program/vantiro" \
        "$startup_runs" "$idle_seconds" &&
      kv_to_samples "$round" "" <"$out/startup.out"
  fi
done

# values KEY: every sample of KEY, one a line.
values() { awk -v k="$1" '$2 == k { print $3 }' "$samples"; }

median() {
  sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) print "pending"
          else if (NR % 2) printf "%.4g\n", v[(NR + 1) / 2]
          else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

med() { values "$1" | median; }

# ratio_med A B: median over rounds of A/B, both taken in the same round.
ratio_med() {
  awk -v a="$1" -v b="$2" '
    $2 == a { x[$1] = $3 } $2 == b { y[$1] = $3 }
    END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$samples" | median
}

# diff_med A B: median over rounds of A-B, both taken in the same round.
diff_med() {
  awk -v a="$1" -v b="$2" '
    $2 == a { x[$1] = $3 } $2 == b { y[$1] = $3 }
    END { for (r in x) if (r in y) print x[r] - y[r] }' "$samples" | median
}

# The bare pipeline's CPU per frame in its cheaper thread setting, per round.
add_cheapest_bare() {
  awk '
    $2 == "bare_pipeline/320x240/threads:1.cpu" { one[$1] = $3 }
    $2 == "bare_pipeline/320x240/threads:default.cpu" { all[$1] = $3 }
    END { for (r in one) { c = one[r]; if ((r in all) && all[r] < c) c = all[r]
                           print r, "bare_cheapest.cpu", c } }' "$samples" >>"$samples"
}
add_cheapest_bare

# holds VALUE LIMIT: whether VALUE <= LIMIT.
holds() {
  case $1 in pending) echo "pending" ;; *) awk -v v="$1" -v l="$2" \
    'BEGIN { print (v <= l) ? "holds" : "DOES NOT HOLD" }' ;; esac
}

# holds_at_least VALUE LIMIT: whether VALUE >= LIMIT.
holds_at_least() {
  case $1 in pending) echo "pending" ;; *) awk -v v="$1" -v l="$2" \
    'BEGIN { print (v >= l) ? "holds" : "DOES NOT HOLD" }' ;; esac
}

t1="threads:1"
td="threads:default"
tracker_read_ms=$(med "tracker_read/320x240/$t1.real")
bare_pipeline_ms=$(med "bare_pipeline/320x240/$t1.real")
tracker_vs_bare=$(ratio_med "tracker_read/320x240/$t1.real" "bare_pipeline/320x240/$t1.real")
set_volume_ms=$(med "set_volume.real")
get_volume_ms=$(med "get_volume.real")
pactl_set_ms=$(med "pactl_set.real")
set_volume_vs_pactl=$(ratio_med "set_volume.real" "pactl_set.real")
set_volume_vs_floor=$(ratio_med "set_volume.real" "pulse_set_floor.real")
set_volume_vs_floor_pipewire=$(ratio_med "pipewire.set_volume.real" "pipewire.pulse_set_floor.real")
cpu_per_tick_ms=$(med "monitor.cpu_per_tick_ms")
cpu_per_tick_vs_bare=$(ratio_med "monitor.cpu_per_tick_ms" "bare_cheapest.cpu")
bare_tick_cpu_ms=$(med "bare_tick.bare_tick_cpu_ms")
cpu_per_tick_vs_bare_tick=$(ratio_med "monitor.cpu_per_tick_ms" "bare_tick.bare_tick_cpu_ms")
rss_monitoring_mb=$(med "monitor.rss_mb")
rss_monitoring_preview_mb=$(med "monitor_preview.rss_mb")
idle_cpu_ms_10s=$(med "idle_cpu_ms")

echo
echo "Vantiro benchmark report"
echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo "rounds: $rounds (medians over rounds; ratios taken within each round)"
echo
echo "Face detection thread setting, ms per frame (wall / process CPU):"
for size in 320x240 640x480 1280x720; do
  for kind in tracker_read bare_pipeline; do
    printf '  %-14s %-9s 1 thread: %7s / %7s   default pool: %7s / %7s\n' "$kind" "$size" \
      "$(med "$kind/$size/$t1.real")" "$(med "$kind/$size/$t1.cpu")" \
      "$(med "$kind/$size/$td.real")" "$(med "$kind/$size/$td.cpu")"
  done
done
echo "  default pool vs 1 thread at 320x240, bare: wall x$(ratio_med \
  "bare_pipeline/320x240/$td.real" "bare_pipeline/320x240/$t1.real"), CPU x$(ratio_med \
  "bare_pipeline/320x240/$td.cpu" "bare_pipeline/320x240/$t1.cpu")"
echo "  the program runs detection on 1 thread (least CPU per frame)"
echo
echo "Monitoring the in-memory camera for ${monitor_seconds} s:"
echo "  ticks: $(med monitor.ticks) without preview, $(med monitor_preview.ticks) with"
echo "  CPU per tick with preview: $(med monitor_preview.cpu_per_tick_ms) ms"
echo "  cores in use with preview: $(med monitor_preview.cores)"
echo "  bare pipeline CPU per frame, cheaper setting: $(med bare_cheapest.cpu) ms"
echo "  bare loop paced like the worker, CPU per tick: $bare_tick_cpu_ms ms"
echo "CPU per tick by thread, ms (main / worker / other threads), the kernel's part, worker's"
echo "sleeps and all wake-ups per tick:"
for run in monitor monitor_preview bare_tick; do
  printf '  %-16s %7s / %7s / %7s   kernel %7s   sleeps %5s  wake-ups %5s\n' "$run" \
    "$(med "$run.main_cpu_per_tick_ms")" "$(med "$run.worker_cpu_per_tick_ms")" \
    "$(med "$run.other_cpu_per_tick_ms")" "$(med "$run.sys_cpu_per_tick_ms")" \
    "$(med "$run.worker_sleeps_per_tick")" "$(med "$run.worker_wakeups_per_tick")"
done
echo "  app minus paced loop, per tick: process $(diff_med monitor.cpu_per_tick_ms \
  bare_tick.bare_tick_cpu_ms) ms, worker thread $(diff_med monitor.worker_cpu_per_tick_ms \
  bare_tick.worker_cpu_per_tick_ms) ms (x$(ratio_med monitor.worker_cpu_per_tick_ms \
  bare_tick.worker_cpu_per_tick_ms))"
echo "Monitoring through the V4L2 camera (OpenCV's streaming, YUYV conversion or JPEG decoding"
echo "included; every frame brought to 320 wide), CPU per tick in ms (app / paced floor reading"
echo "the same camera, and the app against the 320 x 240 YUYV tick of the same round), updates"
echo "per second (app, and against 320 x 240 YUYV):"
ref=monitor_v4l2_320x240_YUYV
for mode in $v4l2_modes; do
  printf '  %-15s %7s / %7s   x%-6s  vs 320x240: x%-6s  updates/s %6s  x%s\n' "$mode" \
    "$(med "monitor_v4l2_$mode.cpu_per_tick_ms")" "$(med "bare_tick_v4l2_$mode.bare_tick_cpu_ms")" \
    "$(ratio_med "monitor_v4l2_$mode.cpu_per_tick_ms" "bare_tick_v4l2_$mode.bare_tick_cpu_ms")" \
    "$(ratio_med "monitor_v4l2_$mode.cpu_per_tick_ms" "$ref.cpu_per_tick_ms")" \
    "$(med "monitor_v4l2_$mode.updates_per_s")" \
    "$(ratio_med "monitor_v4l2_$mode.updates_per_s" "$ref.updates_per_s")"
done
echo "Volume, ms per call (set / bare libpulse set over a kept connection, the floor):"
echo "  PulseAudio: $set_volume_ms / $(med pulse_set_floor.real)   x$set_volume_vs_floor"
echo "  PipeWire:   $(med pipewire.set_volume.real) / $(med pipewire.pulse_set_floor.real)   x$set_volume_vs_floor_pipewire"
echo "  (on PipeWire a set first waits for the server's copy of the sinks to catch up and reads"
echo "  the sink, so that a balance the user has just changed is not written over)"
echo "Idle ${idle_seconds} s: wake-ups $(med idle_wakeups)"
echo "Start-up samples: $(values startup_ms | sort -g | tr '\n' ' ')"
echo
echo "Targets:"
echo "  tracker_vs_bare <= 1.03: $(holds "$tracker_vs_bare" 1.03)"
echo "  set_volume_vs_pactl <= 0.05: $(holds "$set_volume_vs_pactl" 0.05)"
echo "  set_volume_vs_floor <= 1.5 (PulseAudio): $(holds "$set_volume_vs_floor" 1.5)"
echo "  set_volume_vs_floor_pipewire <= 1.5: $(holds "$set_volume_vs_floor_pipewire" 1.5)"
echo "  rss_monitoring_mb <= 100: $(holds "$rss_monitoring_mb" 100)"
echo "  cpu_per_tick_vs_bare_tick <= 1.05: $(holds "$cpu_per_tick_vs_bare_tick" 1.05)"
echo "  idle_cpu_ms_10s <= 5: $(holds "$idle_cpu_ms_10s" 5)"
for mode in 640x480_YUYV 1280x720_MJPG 1920x1080_MJPG; do
  echo "  cpu_per_tick_v4l2_${mode}_vs_320x240 <= 1.3: $(holds "$(ratio_med \
    "monitor_v4l2_$mode.cpu_per_tick_ms" "$ref.cpu_per_tick_ms")" 1.3)"
done
# MJPG at 320 x 240 is there to compare with YUYV, not a camera to hold a target for.
for mode in 320x240_YUYV 640x480_YUYV 1280x720_MJPG 1920x1080_MJPG; do
  echo "  cpu_per_tick_vs_bare_tick_v4l2_$mode <= 1.05: $(holds "$(ratio_med \
    "monitor_v4l2_$mode.cpu_per_tick_ms" "bare_tick_v4l2_$mode.bare_tick_cpu_ms")" 1.05)"
done
echo "  updates_per_s_v4l2_1920x1080_MJPG_vs_320x240 >= 0.8: $(holds_at_least "$(ratio_med \
  "monitor_v4l2_1920x1080_MJPG.updates_per_s" "$ref.updates_per_s")" 0.8)"
echo
echo "tracker_read_ms: $tracker_read_ms"
echo "bare_pipeline_ms: $bare_pipeline_ms"
echo "tracker_vs_bare: $tracker_vs_bare"
echo "tracker_read_ms_640x480: $(med "tracker_read/640x480/$t1.real")"
echo "tracker_read_ms_1280x720: $(med "tracker_read/1280x720/$t1.real")"
echo "set_volume_ms: $set_volume_ms"
echo "get_volume_ms: $get_volume_ms"
echo "pactl_set_ms: $pactl_set_ms"
echo "set_volume_vs_pactl: $set_volume_vs_pactl"
echo "set_volume_vs_floor: $set_volume_vs_floor"
echo "set_volume_ms_pipewire: $(med pipewire.set_volume.real)"
echo "set_volume_vs_floor_pipewire: $set_volume_vs_floor_pipewire"
echo "cpu_per_tick_ms: $cpu_per_tick_ms"
echo "cpu_per_tick_vs_bare: $cpu_per_tick_vs_bare"
echo "bare_tick_cpu_ms: $bare_tick_cpu_ms"
echo "cpu_per_tick_vs_bare_tick: $cpu_per_tick_vs_bare_tick"
echo "main_cpu_per_tick_ms: $(med monitor.main_cpu_per_tick_ms)"
echo "worker_cpu_per_tick_ms: $(med monitor.worker_cpu_per_tick_ms)"
echo "other_cpu_per_tick_ms: $(med monitor.other_cpu_per_tick_ms)"
echo "bare_tick_thread_cpu_ms: $(med bare_tick.worker_cpu_per_tick_ms)"
echo "cores_monitoring: $(med monitor.cores)"
echo "rss_monitoring_mb: $rss_monitoring_mb"
echo "rss_monitoring_preview_mb: $rss_monitoring_preview_mb"
echo "idle_cpu_ms_10s: $idle_cpu_ms_10s"
echo "startup_ms: $(med startup_ms)"
for mode in $v4l2_modes; do
  echo "cpu_per_tick_v4l2_${mode}_ms: $(med "monitor_v4l2_$mode.cpu_per_tick_ms")"
  echo "bare_tick_v4l2_${mode}_cpu_ms: $(med "bare_tick_v4l2_$mode.bare_tick_cpu_ms")"
  echo "cpu_per_tick_vs_bare_tick_v4l2_${mode}: $(ratio_med "monitor_v4l2_$mode.cpu_per_tick_ms" \
    "bare_tick_v4l2_$mode.bare_tick_cpu_ms")"
  echo "cpu_per_tick_v4l2_${mode}_vs_320x240: $(ratio_med "monitor_v4l2_$mode.cpu_per_tick_ms" \
    "$ref.cpu_per_tick_ms")"
  echo "updates_per_s_v4l2_${mode}: $(med "monitor_v4l2_$mode.updates_per_s")"
  echo "updates_per_s_v4l2_${mode}_vs_320x240: $(ratio_med "monitor_v4l2_$mode.updates_per_s" \
    "$ref.updates_per_s")"
done
