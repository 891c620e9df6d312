# Shared by the scripts in scripts/: package installation and build helpers.
# Source it; it changes nothing by itself.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages LIST_FILE...: installs the Debian packages named in the
# files (one per line, '#' comments) that are not installed yet.
ensure_packages() {
  local wanted missing=()
  wanted=$(sed -e 's/#.*//' "$@" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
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
