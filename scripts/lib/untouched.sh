# What a test run may not leave behind. The run's processes keep their files
# in a guard folder of the run's own: HOME, the XDG base folders and TMPDIR
# all point into it, and whatever they start inherits them. The user's own
# home and /tmp are never judged, so that a browser, an editor or a log the
# user tees into the home, writing while the run goes on, cannot fail it.
# Source it; it changes nothing by itself.
#
#   untouched_guard DIR   before the run: makes DIR's folders and points this
#                         shell's environment at them
#   untouched_check DIR   after it: names on stderr each entry left in them,
#                         and each entry noted as made outside them that is
#                         still there, and fails if there is any
#
# DIR is a fresh folder of the caller's (mktemp -d). What cannot go into it
# (an X server's socket in /tmp/.X11-unix, ICE's in /tmp/.ICE-unix, a sound
# server's short-named folder in /tmp) the test helpers note, while it
# exists, in the file VANTIRO_TEST_MADE_OUTSIDE names, one line each:
# "INODE BIRTH PATH", as `stat -c '%i %.9W %n'` prints it. An entry still
# there with the same inode and birth time is the run's leftover; one under
# the same name made since (the next X server of another program to take a
# free display number) is not.

# The folders the run's processes are given, each as the variable naming it.
_untouched_folders=(
  home:HOME config:XDG_CONFIG_HOME cache:XDG_CACHE_HOME data:XDG_DATA_HOME
  state:XDG_STATE_HOME runtime:XDG_RUNTIME_DIR tmp:TMPDIR
)

untouched_guard() {
  local dir=$1 pair
  for pair in "${_untouched_folders[@]}"; do
    mkdir -p "$dir/${pair%%:*}"
    export "${pair#*:}=$dir/${pair%%:*}"
  done
  # As the real ones are: a private home and runtime folder, and a shared
  # temporary folder. Some tests run a program as another user (sway refuses
  # root) from a scratch folder in TMPDIR, so the guard itself is open to
  # pass through.
  chmod 755 "$dir"
  chmod 700 "$dir/home" "$dir/runtime"
  chmod 1777 "$dir/tmp"
  : >"$dir/made-outside"
  export VANTIRO_TEST_MADE_OUTSIDE="$dir/made-outside"
}

untouched_check() {
  local dir=$1 pair entry inside report=
  for pair in "${_untouched_folders[@]}"; do
    local folder=${pair%%:*}
    if [ ! -d "$dir/$folder" ]; then
      report+="removed: $folder (${pair#*:})"$'\n'
      continue
    fi
    # Listed whole before sorting: sort may spill into temporary files, and
    # TMPDIR is one of the folders listed (they go into the guard itself).
    find "$dir/$folder" -mindepth 1 -maxdepth 1 -print0 >"$dir/listing" 2>/dev/null || true
    while IFS= read -r -d '' entry; do
      report+="left:    ${entry#"$dir/"}"
      if [ -d "$entry" ] && [ ! -L "$entry" ]; then
        inside=$(find "$entry" -mindepth 1 2>/dev/null | wc -l)
        report+="/ ($inside inside)"
      fi
      report+=$'\n'
    done < <(LC_ALL=C sort -z -T "$dir" "$dir/listing")
  done
  rm -f "$dir/listing"
  local inode birth path
  if [ -f "$dir/made-outside" ]; then
    while read -r inode birth path; do
      if [ "$(stat -c '%i %.9W' -- "$path" 2>/dev/null)" = "$inode $birth" ]; then
        report+="left:    $path"$'\n'
      fi
    done < <(LC_ALL=C sort -u -k3 -k1,2 -T "$dir" "$dir/made-outside")
  fi
  if [ -n "$report" ]; then
    echo "The run left these behind (in its own folders under $dir, or in /tmp):" >&2
    printf '%s' "$report" | sed 's/^/  /' >&2
    return 1
  fi
}
