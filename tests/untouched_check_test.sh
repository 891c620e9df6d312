#!/usr/bin/env bash
# untouched_check_test.sh UNTOUCHED_SH: the check that ends scripts/test.sh,
# on a home and a /tmp of its own: quiet when nothing stays, and naming each
# entry added, removed or changed when something does.
set -euo pipefail
source "${1:?usage: untouched_check_test.sh UNTOUCHED_SH}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
untouched_tmp="$work/tmp"
ignored="$work/home/checkout"
mkdir -p "$HOME/.config/kept" "$ignored" "$untouched_tmp/.X11-unix" "$untouched_tmp/before"
echo old >"$HOME/.config/kept/settings"
echo old >"$HOME/changed"
echo old >"$HOME/removed"
echo old >"$HOME/touched"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

untouched_snapshot "$work/before" "$ignored"
untouched_check "$work/before" "$ignored" 2>"$work/report" || fail "an untouched run failed: $(cat "$work/report")"

# What a run may do: make and remove folders of its own (their parents'
# mtimes change), work inside the checkout, remove what it made in /tmp;
# on a fresh machine, be the first to make the shared ICE socket folder.
mkdir "$HOME/.config/scratch" && rmdir "$HOME/.config/scratch"
echo build >"$ignored/output"
mkdir "$untouched_tmp/gone" && rmdir "$untouched_tmp/gone"
mkdir "$untouched_tmp/.ICE-unix"
untouched_check "$work/before" "$ignored" 2>"$work/report" ||
  fail "what the run removed again was named: $(cat "$work/report")"

# What it may not.
echo new, longer >"$HOME/changed"
rm "$HOME/removed"
touch -d '2000-01-01' "$HOME/touched"
mkdir -p "$HOME/.cache/new"
echo x >"$HOME/.cache/new/file"
mkdir "$untouched_tmp/left-folder"
touch "$untouched_tmp/.X11-unix/X42" "$untouched_tmp/.ICE-unix/4242"
rm -r "$untouched_tmp/before"
if untouched_check "$work/before" "$ignored" 2>"$work/report"; then
  fail "the check passed with entries left behind"
fi
expected="The run left these in the user's home or in /tmp:
  added:   $HOME/.cache
  added:   $HOME/.cache/new
  added:   $HOME/.cache/new/file
  changed: $HOME/changed
  removed: $HOME/removed
  changed: $HOME/touched
  added:   $untouched_tmp/.ICE-unix/4242
  added:   $untouched_tmp/.X11-unix/X42
  added:   $untouched_tmp/left-folder"
diff <(echo "$expected") "$work/report" || fail "the report differs (above: expected < > got)"

# A home too large for sort's memory: its temporary files, made while /tmp
# is being listed, are the check's own and are not named. A small buffer
# stands in for a large home.
big="$work/big"
mkdir -p "$big/home/many" "$big/tmp"
(cd "$big/home/many" && seq -f 'file-with-a-long-name-%06g' 3000 | xargs touch)
sort() { command sort -S 64K "$@"; }
(
  export HOME="$big/home" TMPDIR="$big/tmp"
  untouched_tmp="$big/tmp"
  untouched_snapshot "$work/before" "$ignored"
  untouched_check "$work/before" "$ignored" 2>"$work/report"
) || fail "sort's own temporary files were named: $(cat "$work/report")"
unset -f sort

echo "untouched check: passes a clean run, names what a run left"
