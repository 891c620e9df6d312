#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file is formatted and that
# every include of src/ runs down the floors of its map, builds in Debug with
# warnings as errors and runs every test; before that, builds the suite under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer
# and runs it there too.
# Works with no display, no sound server and no camera: the tests start their
# own private X display and sound server and use video files as cameras, so
# nothing of the user's own session is touched.
#
#   scripts/test.sh                 everything
#   VANTIRO_SANITIZERS="tsan" scripts/test.sh      only these sanitizer builds
#   VANTIRO_SANITIZERS="" scripts/test.sh          no sanitizer build
#   VANTIRO_SANITIZER_TESTS=REGEX scripts/test.sh  a subset under the sanitizers
#   VANTIRO_TEST_EXTRAS=0 scripts/test.sh          without the steps in
#                                                   scripts/test.d (the Windows build)
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
source "$(dirname "$0")/lib/untouched.sh"
cd "$repo_root"

run_start=$SECONDS
step_begin "packages"
ensure_packages scripts/deps/build.txt scripts/deps/test.txt
step_end

# Formatting first, so that an unformatted file fails the run before any
# build. One pinned version: another clang-format formats differently
# (spaces before braces, short lambdas), so a release without it, whose
# package list then names none, skips the check rather than fail the run for
# another version's taste.
codename=$(os_release_codename)
if ! command -v clang-format-14 >/dev/null; then
  echo "formatting: skipped: clang-format 14, the one version the tree is formatted with, is" \
    "not installed, and this release's package list names none (${codename:-this release}" \
    "has no package of it); Debian 12 (bookworm) checks it"
elif ! git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format-14 --dry-run -Werror; then
  echo "Not formatted as .clang-format says (clang-format 14). Format with:" >&2
  echo "  git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i" >&2
  exit 1
fi

# The include direction of the map (src/CMakeLists.txt), before any build too:
# an include up the floors or across a platform is named by file and line.
bash scripts/check_includes.sh

# Nothing the tests start may reach the session this script was started in.
# The session bus is pointed where none can listen rather than unset: libdbus
# would otherwise fall back on the session's own bus under $XDG_RUNTIME_DIR.
unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER PULSE_RUNTIME_PATH
export DBUS_SESSION_BUS_ADDRESS="unix:path=/dev/null/no-session-bus"

# From here on every process of the run has its home, XDG folders and TMPDIR
# in a guard folder that the end check judges; the user's home and /tmp are
# left to the user's other programs. In /tmp, not a TMPDIR of the user's: a
# socket's path must stay short.
untouched_dir=$(mktemp -d /tmp/vantiro-run.XXXXXX)
untouched_keep=
remove_untouched_dir() {
  if [ -z "$untouched_keep" ]; then rm -rf "$untouched_dir"; fi
}
trap 'remove_untouched_dir' EXIT
untouched_guard "$untouched_dir"

# The Windows cross step's OpenCV build needs nothing from the suites below,
# and they spend much of their time waiting on servers and timers. At the
# lowest priority it takes the idle time and little else; the cross step
# waits for it and then finds it cached.
cross_prepare=scripts/test.d/10-windows-cross.sh
cross_prepare_log="$repo_root/build/windows-cross-prepare.log"
cross_prepare_pid=
extras=scripts/test.d/*.sh
if [ "${VANTIRO_TEST_EXTRAS:-1}" = 0 ]; then
  echo "scripts/test.d: skipped (VANTIRO_TEST_EXTRAS=0)"
  extras=
fi
if [ -n "$extras" ] && [ -e "$cross_prepare" ]; then
  mkdir -p build
  # A session of its own, so that an early end of this script can end the
  # whole build (its process group) and nothing else. A new session is also
  # a new scheduling autogroup, which the kernel shares out equally with
  # ours whatever the processes' nice values; so the autogroup is niced too.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
    exec nice -n 19 bash "$0" --prepare' "$cross_prepare" >"$cross_prepare_log" 2>&1 &
  cross_prepare_pid=$!
fi
trap 'end_cross_prepare; remove_shared_dir; remove_untouched_dir' EXIT
end_cross_prepare() {
  if [ -n "$cross_prepare_pid" ] && [ "$cross_prepare_pid" -gt 1 ] &&
    kill -0 "$cross_prepare_pid" 2>/dev/null; then
    kill -TERM -- "-$cross_prepare_pid" 2>/dev/null || true
  fi
}

sanitizers=${VANTIRO_SANITIZERS-asan tsan}
# The package tests install the program into the system; a sanitizer runtime
# has no business there, and they exercise install rules, not memory or
# threads.
sanitizer_exclude='^package\.'
failed=0

# Some tests run a program as another user (sway and waybar refuse root, so
# the Wayland test runs as "nobody"). That user must read the suppressions
# and write its reports wherever the checkout is, also in a 0700 home: both
# live in a temporary folder it can reach, and the reports are gathered into
# build/<name>/sanitizer-reports afterwards.
shared_dir=
remove_shared_dir() {
  if [ -n "$shared_dir" ]; then rm -rf "$shared_dir"; fi
}
if [ -n "$sanitizers" ]; then
  shared_dir=$(mktemp -d /tmp/vantiro-sanitizers.XXXXXX)
  chmod 755 "$shared_dir"
  cp tests/sanitizers/*.supp "$shared_dir/"
  chmod 644 "$shared_dir"/*.supp
fi
supp=$shared_dir

# GCC 12 at -O2 with sanitizer instrumentation reports maybe-uninitialized in
# libstdc++'s std::function, std::regex and std::optional where nothing is
# uninitialized; the Debug build keeps the warning.
declare -A sanitizer_flags=(
  [asan]="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-maybe-uninitialized"
  [tsan]="-fsanitize=thread -Wno-maybe-uninitialized"
)

# run_ctest LOG CTEST-ARGS...: runs CTest, giving a failed test one more
# attempt. The machine that runs this suite is shared and sometimes loaded,
# and one late reply from a private server should not fail a whole run; but
# a test that needed the second attempt is named at the end, so that an
# intermittent fault stays in sight instead of passing unnoticed.
run_ctest() {
  local log=$1 status=0
  shift
  ctest "$@" --repeat until-pass:2 2>&1 | tee "$log" || status=1
  local retried
  retried=$(sed -nE 's/.*Test +#[0-9]+: (.*[^ ]) \.+\*\*\*(Failed|Exception|Timeout).*/\1/p' "$log" | sort -u)
  if [ -n "$retried" ]; then
    echo "Tests that failed an attempt (those also in the FAILED list above failed both):"
    sed 's/^/  /' <<<"$retried"
    # CTest's summary line stays the last thing printed.
    grep -E '^[0-9]+% tests passed' "$log" | tail -1
  fi
  return "$status"
}

# run_sanitizer NAME: builds the preset NAME and runs the suite with every
# report written to a file of its own, also from the programs the tests
# start, so that a report cannot hide in a test that passed.
run_sanitizer() {
  local name=$1 reports="$repo_root/build/$1/sanitizer-reports"
  step_begin "$name: build"
  cmake --preset "$name" -DCMAKE_CXX_FLAGS="${sanitizer_flags[$name]}" >/dev/null
  cmake --build --preset "$name" -j "$(build_jobs)"
  step_end
  rm -rf "$reports"
  mkdir -p "$reports"
  # Written by every user, each report in a file of its own (sticky: none
  # removes another's).
  local written="$shared_dir/$name-reports"
  mkdir -p "$written"
  chmod 1777 "$written"
  local status=0
  step_begin "$name: suite"
  (
    export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:log_path=$written/asan"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp:log_path=$written/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$written/tsan"
    # A sanitizer sees a race or a leak in the first few hundred random
    # actions as well as in the Debug run's 2,000, at many times the cost.
    export VANTIRO_STRESS_ACTIONS=${VANTIRO_STRESS_ACTIONS:-300}
    run_ctest "$repo_root/build/$name/ctest.log" --preset "$name" -j "$(build_jobs)" \
      --timeout 900 -E "$sanitizer_exclude" ${VANTIRO_SANITIZER_TESTS:+-R "$VANTIRO_SANITIZER_TESTS"}
  ) || status=1
  step_end
  find "$written" -type f -exec mv -t "$reports" {} +
  local found
  found=$(find "$reports" -type f | sort)
  if [ -n "$found" ]; then
    echo "$name: sanitizer reports:" >&2
    for report in $found; do
      echo "==== $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "$name: FAILED (test failures or sanitizer reports above)" >&2
    failed=1
  else
    echo "$name: no sanitizer reports"
  fi
}

for name in $sanitizers; do
  run_sanitizer "$name"
done

step_begin "debug: build"
cmake --preset debug
cmake --build --preset debug -j "$(build_jobs)"
step_end

if [ -n "$cross_prepare_pid" ]; then
  if ! wait "$cross_prepare_pid"; then
    # The cross step below tries again and reports its own failure.
    echo "windows-cross: the background OpenCV build failed:" >&2
    tail -40 "$cross_prepare_log" >&2
  fi
  cross_prepare_pid=
fi

for extra in $extras; do
  if [ -e "$extra" ]; then
    step_begin "$(basename "$extra" .sh)"
    bash "$extra"
    step_end
  fi
done

step_begin "debug: suite"
debug_status=0
run_ctest "$repo_root/build/debug/ctest.log" --preset debug -j "$(build_jobs)" --timeout 600 ||
  debug_status=1
step_end
[ "$debug_status" -eq 0 ] || failed=1
if ! untouched_check "$untouched_dir"; then
  untouched_keep=1
  echo "Kept for a look: $untouched_dir" >&2
  failed=1
fi
took=$((SECONDS - run_start))
printf 'The whole run took %dm%02ds.\n' $((took / 60)) $((took % 60))
# CTest's summary line is the last thing printed.
grep -E '^[0-9]+% tests passed' "$repo_root/build/debug/ctest.log" | tail -1
exit "$failed"
