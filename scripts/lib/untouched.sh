# What a test run may not leave behind: a snapshot of the user's home and of
# /tmp taken before the run, compared with one taken after it. Source it;
# it changes nothing by itself.
#
#   untouched_snapshot FILE [IGNORED...]   before the run
#   untouched_check FILE [IGNORED...]      after it: names each difference
#                                          on stderr and fails if any
#
# FILE lies in a folder of the caller's own, among IGNORED: sort spills there.
# IGNORED are paths the caller makes and removes itself (and the checkout,
# which on CI lies inside the home); they are left out with all they hold.
#
# In the home every file, link and socket is compared by type, size and
# modification time, and every directory by its presence only (its own
# mtime changes whenever something inside is made and removed again). /tmp
# is shared with every other program on the machine, so there only what
# the run's own user owns and that appeared and is still there counts: top
# entries, and the sockets and locks in the X and ICE socket folders (not
# those folders themselves, which a fresh machine gets from the first X
# server or session of the run).
# $untouched_tmp names the folder taken for /tmp (its own test sets it).

# _untouched_list SORT_DIR IGNORED...: the snapshot's lines, sorted. An
# entry that cannot be read is left out rather than ending a `set -e` script.
# A large home makes sort spill into temporary files, which would otherwise
# be made in the very /tmp being listed: they go into SORT_DIR, the
# snapshot's own folder.
_untouched_list() {
  local sort_dir=$1
  shift
  local prune=() ignored sockets
  for ignored in "$@"; do
    prune+=(-path "$ignored" -prune -o)
  done
  local tmp=${untouched_tmp:-/tmp}
  {
    if [ -d "$HOME" ]; then
      find "$HOME" -xdev -mindepth 1 "${prune[@]}" \
        \( -type d -printf 'home d %p\n' -o -printf 'home %y %s %T@ %p\n' \) || true
    fi
    # The X and ICE socket folders are the machine's, shared by every user;
    # the first server after boot makes them, and they stay.
    find "$tmp" -xdev -mindepth 1 -maxdepth 1 "${prune[@]}" -user "$(id -u)" \
      ! -name .X11-unix ! -name .ICE-unix -printf 'tmp %p\n' || true
    for sockets in "$tmp/.X11-unix" "$tmp/.ICE-unix"; do
      if [ -d "$sockets" ]; then
        find "$sockets" -xdev -mindepth 1 -maxdepth 1 -user "$(id -u)" -printf 'tmp %p\n' || true
      fi
    done
  } 2>/dev/null | LC_ALL=C sort -u -T "$sort_dir"
}

untouched_snapshot() {
  local file=$1
  shift
  _untouched_list "$(dirname "$file")" "$@" >"$file"
}

untouched_check() {
  local file=$1
  shift
  # Home lines: an entry that is only before was removed, only after was
  # added, and both (under other sizes or times) was changed. /tmp lines
  # count only when added.
  local report
  report=$(LC_ALL=C comm -3 "$file" <(_untouched_list "$(dirname "$file")" "$@") | awk -F'\t' '
    {
      before = ($1 != ""); line = before ? $1 : $2
      area = substr(line, 1, index(line, " ") - 1)
      if (area == "tmp") {
        if (!before) { seen[substr(line, 5)] = "added"; order[++count] = substr(line, 5) }
        next
      }
      # home TYPE [SIZE MTIME] PATH
      split(line, f, " "); skip = (f[2] == "d") ? 3 : 5
      path = line; for (i = 1; i < skip; i++) path = substr(path, index(path, " ") + 1)
      if (path in seen) { seen[path] = "changed"; next }
      seen[path] = before ? "removed" : "added"; order[++count] = path
    }
    END { for (i = 1; i <= count; i++) printf "%-8s %s\n", seen[order[i]] ":", order[i] }' |
    LC_ALL=C sort -b -k2)
  if [ -n "$report" ]; then
    echo "The run left these in the user's home or in /tmp:" >&2
    sed 's/^/  /' <<<"$report" >&2
    return 1
  fi
}
