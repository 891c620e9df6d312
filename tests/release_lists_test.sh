#!/usr/bin/env bash
# release_lists_test.sh COMMON_SH DEPS_DIR: which package lists a release
# installs from, on an os-release file and a folder of lists of its own, and
# that every release folder of the real lists completes the same lists.
set -euo pipefail
source "${1:?usage: release_lists_test.sh COMMON_SH DEPS_DIR}"
deps=${2:?usage: release_lists_test.sh COMMON_SH DEPS_DIR}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/deps/bookworm" "$work/deps/trixie"
touch "$work/deps/build.txt" "$work/deps/test.txt" \
  "$work/deps/bookworm/test.txt" "$work/deps/trixie/test.txt"
failures=0

# os-release text | lists asked for | what release_lists prints, or "error"
# when it must refuse (the release's own names are not known).
cases=(
  'VERSION_CODENAME=bookworm|test.txt|test.txt bookworm/test.txt'
  'VERSION_CODENAME=trixie|build.txt test.txt|build.txt test.txt trixie/test.txt'
  'VERSION_CODENAME="trixie"|test.txt|test.txt trixie/test.txt'
  'VERSION_CODENAME=forky|test.txt|error'
  'VERSION_ID="13"|test.txt|error'
  'VERSION_CODENAME=forky|build.txt|build.txt'
  '|build.txt|build.txt'
)
for row in "${cases[@]}"; do
  IFS='|' read -r release asked expected <<<"$row"
  printf '%s\n' "$release" >"$work/os-release"
  os_release_file="$work/os-release"
  args=()
  for list in $asked; do args+=("$work/deps/$list"); done
  if got=$(release_lists "${args[@]}" 2>"$work/err"); then
    got=$(sed "s|^$work/deps/||" <<<"$got" | tr '\n' ' ')
    got=${got% }
  else
    got=error
    grep -q 'there are lists for: bookworm trixie' "$work/err" ||
      { echo "FAILED: [$release] the refusal names no known release: $(cat "$work/err")" >&2; failures=1; }
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAILED: [$release] asked for $asked: got '$got', expected '$expected'" >&2
    failures=1
  fi
done

# The real lists: a package is named once per release, never both in the
# common list and in a release's part of it.
for part in "$deps"/*/*.txt; do
  common="$deps/$(basename "$part")"
  [ -f "$common" ] || { echo "FAILED: $part completes no list" >&2; failures=1; continue; }
  both=$(comm -12 <(sed -e 's/#.*//' "$common" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u) \
    <(sed -e 's/#.*//' "$part" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u))
  [ -z "$both" ] || { echo "FAILED: in $common and $part alike: $both" >&2; failures=1; }
done
exit "$failures"
