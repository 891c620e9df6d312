#!/usr/bin/env bash
# lintian_test.sh BUILD_DIR: builds the Debian package and checks it with
# lintian, Debian's own package checker. Any error fails the test, and so do
# the warnings that a user of the package would see (no manual page, a
# description wider than a terminal); the rest of lintian's warnings are
# printed. It changes nothing on the system, so it runs everywhere.
set -euo pipefail
build=${1:?usage: lintian_test.sh BUILD_DIR}
command -v lintian >/dev/null || {
  echo "lintian is not installed (Debian: lintian; scripts/deps/test.txt lists it)" >&2
  exit 1
}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
debs=("$out"/vantiro_*.deb)
[ -f "${debs[0]}" ] || { echo "cpack wrote no package" >&2; exit 1; }
# Every finding (not the first few of each kind); the verdict is this
# script's, so lintian's own status says only whether it ran through.
status=0
# lintian leaves a cache file (mldbm-elf-*) in $TMPDIR; ours goes with $out.
report=$(TMPDIR="$out" lintian --fail-on none --tag-display-limit 0 "${debs[0]}" 2>&1) || status=$?
echo "$report"
[ "$status" -eq 0 ] || { echo "lintian itself failed (status $status)" >&2; exit 1; }
fatal=$(grep -E '^E: |^W: [^ ]+ (no-manual-page|extended-description-line-too-long)' \
  <<<"$report" || true)
if [ -n "$fatal" ]; then
  echo "lintian found what a Debian package must not have:" >&2
  echo "$fatal" >&2
  exit 1
fi
