#!/usr/bin/env bash
# Runs the README's test command on a fresh Debian 13 (trixie): makes the
# system with debootstrap in a folder of its own, clones the checkout's
# committed HEAD into /root/vantiro there (a clean clone: what is not
# committed stays out), mounts what the tests need and runs
# ./scripts/test.sh in it as root, as a new user of Debian 13 would. Every
# mount it made is undone on every way out, and the system is removed.
#
#   scripts/test-debian13.sh               the whole test command
#   scripts/test-debian13.sh --debug-only  the packages, the Debug build and
#                                          its suite (no sanitizer builds,
#                                          no Windows build)
#
# Optional, for a quicker second run (the default is a fresh system):
#   VANTIRO_DEBIAN13_BASE=FILE.tar   the debootstrapped base system: made
#                                    there when missing, unpacked when there
#   VANTIRO_DEBIAN13_APT_CACHE=DIR   the downloaded packages, kept in DIR
#   VANTIRO_DEBIAN13_KEEP=1          keep the system's folder (unmounted)
#   VANTIRO_DEBIAN13_CPUS=LIST       run on these CPUs only (taskset -c), so
#                                    that the run's jobs follow their number
#   VANTIRO_DEBIAN13_MIRROR=URL      default http://deb.debian.org/debian
# Other VANTIRO_* variables of scripts/test.sh (VANTIRO_SANITIZERS, ...) and
# CI are passed on into the system.
set -euo pipefail
# One block, which bash reads whole before it runs any of it: an edit or a
# pull in the checkout during the hour this runs cannot change what it does
# next.
{
source "$(dirname "$0")/lib/common.sh"

mode=full
case "${1:-}" in
  "") ;;
  --debug-only) mode=debug ;;
  *)
    echo "usage: $0 [--debug-only]" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  # debootstrap, chroot and mount need root; the variables come along.
  exec sudo --preserve-env "$0" "$@"
fi

mirror=${VANTIRO_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
base_tar=${VANTIRO_DEBIAN13_BASE:-}
apt_cache=${VANTIRO_DEBIAN13_APT_CACHE:-}
head=$(git -C "$repo_root" rev-parse HEAD)
if [ -n "$(git -C "$repo_root" status --porcelain)" ]; then
  echo "Note: the checkout has changes that are not committed; the run tests $head without them."
fi

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
}

# On the disk rather than in /tmp, which may be a small tmpfs: the system
# with its packages and four builds takes some 10 GB.
root=$(mktemp -d /var/tmp/vantiro-debian13.XXXXXX)
chmod 755 "$root"

# Every mount point under the system's folder, the last made first: the
# ones made here, and any a process in it made beneath them. Nothing
# outside the folder is looked at.
mounts_under_root() {
  awk -v root="$root" '{
      point = $5
      gsub(/\\040/, " ", point)
      if (point == root || index(point, root "/") == 1) print point
    }' /proc/self/mountinfo | tac
}

# The processes still running in the system (a server a test left, a
# package's daemon): each ends by its pid, and only those whose root is the
# system's folder.
end_processes_in_root() {
  local signal pid link
  for signal in TERM KILL; do
    for link in /proc/[0-9]*/root; do
      pid=${link#/proc/}
      pid=${pid%/root}
      [ "$pid" -gt 1 ] && [ "$pid" != $$ ] || continue
      [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && kill "-$signal" "$pid" 2>/dev/null
    done
    sleep 1
  done
}

# in_background COMMAND...: runs it as a child and waits for it, so that a
# signal to this script is handled at once rather than when it ends (bash
# holds a trap until the command in the foreground returns). The child is
# the command itself: a forked shell with this script's traps would run the
# cleanup a second time, when the command ends.
child=
in_background() {
  (
    trap - EXIT INT TERM HUP
    exec "$@"
  ) &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=
  return "$status"
}

cleanup() {
  local status=$? point
  trap - EXIT INT TERM HUP
  # The chrooted command is among the processes in the system; a step that
  # runs outside it (debootstrap) is ended by its pid.
  end_processes_in_root || true
  if [ -n "$child" ] && [ "$child" -gt 1 ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  while read -r point; do
    [ -n "$point" ] || continue
    umount "$point" 2>/dev/null || {
      echo "umount $point: busy; detaching it (lazy unmount)" >&2
      umount -l "$point" || true
    }
  done < <(mounts_under_root)
  if [ -n "$(mounts_under_root)" ]; then
    # Never remove a folder with something mounted in it: a bound /dev
    # would lose its device files.
    echo "Still mounted under $root, which is therefore kept:" >&2
    mounts_under_root >&2
  elif [ "${VANTIRO_DEBIAN13_KEEP:-0}" = 1 ]; then
    echo "The Debian 13 system is kept in $root (nothing mounted there)."
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# mount_in TARGET MOUNT-ARGS...: a mount of this script's, under the system's
# folder, kept from passing on to the host's mounts or from them.
mount_in() {
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mount --make-private "$target"
}

run_start=$SECONDS
step_begin "debian13: base system"
if [ -n "$base_tar" ] && [ -s "$base_tar" ]; then
  in_background tar -C "$root" -xpf "$base_tar"
else
  in_background debootstrap trixie "$root" "$mirror"
  if [ -n "$base_tar" ]; then
    in_background tar -C "$root" -cpf "$base_tar.part" . && mv "$base_tar.part" "$base_tar"
  fi
fi
step_end

step_begin "debian13: clone of $head"
git clone -q --no-hardlinks "$repo_root" "$root/root/vantiro"
git -C "$root/root/vantiro" checkout -q --detach "$head"
step_end

# What the tests need of a running system: the kernel's views, device nodes
# (the sanitizers' /dev/shm, the pseudo-terminals), an empty /run as a boot
# leaves it (wine, dbus and Xvfb make their folders there), and the host's
# name servers for the mirror. Nothing more: no camera, no sound, no display.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount_in /proc -t proc proc
mount_in /sys -t sysfs -o ro,nosuid,nodev,noexec sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o nosuid,nodev,mode=1777 tmpfs
mount_in /run -t tmpfs -o nosuid,nodev,mode=755 tmpfs
mkdir -m 1777 "$root/run/lock"
if [ -n "$apt_cache" ]; then
  mkdir -p "$apt_cache"
  mount_in /var/cache/apt/archives --bind "$apt_cache"
fi
# Packages set up in a chroot start no services: there is no init to own them.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

passed=()
while IFS='=' read -r name _; do
  case "$name" in VANTIRO_DEBIAN13_*) ;; VANTIRO_* | CI) passed+=("$name=${!name}") ;; esac
done < <(env)
if [ "$mode" = debug ]; then
  passed+=(VANTIRO_SANITIZERS= VANTIRO_TEST_EXTRAS=0)
fi

cpus=()
[ -z "${VANTIRO_DEBIAN13_CPUS:-}" ] || cpus=(taskset -c "$VANTIRO_DEBIAN13_CPUS")

step_begin "debian13: ./scripts/test.sh ($mode)"
status=0
in_background "${cpus[@]}" chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}" \
  LANG=C.UTF-8 "${passed[@]}" \
  /bin/bash -c 'cd /root/vantiro && ./scripts/test.sh' || status=$?
step_end
took=$((SECONDS - run_start))
printf 'Debian 13 (%s): ./scripts/test.sh ended with status %d; the whole command took %dm%02ds.\n' \
  "$mode" "$status" $((took / 60)) $((took % 60))
exit "$status"
}
