#!/usr/bin/env bash
# Unpacks the face photographs the tests use from Debian packages into DIR.
# The packages are downloaded and extracted only; nothing is installed.
set -euo pipefail
dir=${1:?usage: fetch_photos.sh DIR}
mkdir -p "$dir"
[ -s "$dir/astronaut.png" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# astronaut.png: NASA portrait, public domain, shipped with scikit-image.
# As root, apt would drop to its sandbox user, which cannot write here.
sandbox=(); [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
if ! apt-get "${sandbox[@]}" download python3-skimage >/dev/null 2>&1; then
  # A fresh machine may have no package lists yet.
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; else sudo apt-get update -qq; fi
  apt-get "${sandbox[@]}" download python3-skimage >/dev/null
fi
dpkg-deb -x python3-skimage_*.deb unpacked
cp unpacked/usr/lib/python3/dist-packages/skimage/data/astronaut.png "$dir/astronaut.png.part"
mv "$dir/astronaut.png.part" "$dir/astronaut.png"
