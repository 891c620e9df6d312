# Shared by the scripts in scripts/: package installation and build helpers.
# Source it; it changes nothing by itself.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# os_release_codename: this system's release as its os-release file names it
# (VERSION_CODENAME: bookworm, trixie), empty where it names none.
os_release_file=/etc/os-release
os_release_codename() {
  (
    # shellcheck disable=SC1090
    [ -r "$os_release_file" ] && . "$os_release_file"
    echo "${VERSION_CODENAME:-}"
  )
}

# release_lists LIST_FILE...: each list, and beside it the part of it whose
# names differ between releases, from a folder named after this release
# (scripts/deps/trixie/test.txt for scripts/deps/test.txt). A list that has
# such parts but none for this release is an error naming the ones there
# are: another release's names would be a guess.
release_lists() {
  local codename list dir base part releases
  codename=$(os_release_codename)
  for list in "$@"; do
    echo "$list"
    dir=$(dirname "$list")
    base=$(basename "$list")
    releases=()
    for part in "$dir"/*/"$base"; do
      [ -f "$part" ] && releases+=("$(basename "$(dirname "$part")")")
    done
    [ ${#releases[@]} -gt 0 ] || continue
    part="$dir/$codename/$base"
    if [ -z "$codename" ] || [ ! -f "$part" ]; then
      echo "$list: no names for this release (VERSION_CODENAME=${codename:-none} in" \
        "$os_release_file); there are lists for: ${releases[*]}" >&2
      return 1
    fi
    echo "$part"
  done
}

# ensure_packages LIST_FILE...: installs the Debian packages named in the
# files (one per line, '#' comments), with this release's part of each (see
# release_lists), that are not installed yet.
ensure_packages() {
  local found lists wanted missing=()
  found=$(release_lists "$@") || return 1
  mapfile -t lists <<<"$found"
  wanted=$(sed -e 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for pkg in $wanted; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${#missing[@]} Debian packages and what they depend on: ${missing[*]}"
  as_root apt-get update -qq
  # apt-get's own lines (each download, each package set up) show the
  # progress of what can be some hundred megabytes on a fresh machine.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${missing[@]}"
}

# step_begin NAME, then step_end: a line naming the step before it, and one
# with its time after it, so that a long run shows where it is. Plain calls
# rather than a wrapper, so that `set -e` still ends the script inside it.
step_begin() {
  _step_name=$1
  _step_start=$SECONDS
  echo "==> $_step_name"
}
step_end() {
  local took=$((SECONDS - _step_start))
  printf '==> %s: %dm%02ds\n' "$_step_name" $((took / 60)) $((took % 60))
}

build_jobs() { nproc 2>/dev/null || echo 2; }
