#!/usr/bin/env bash
# Renders the Windows icon (app_icon.ico) from app_icon.svg with the sizes
# Windows asks for: 16 to 48 for the notification area, menus and lists at
# 100 to 300 % scaling, 64 for large lists, and 256 (stored as PNG, as
# Windows expects at that size) for Explorer's large views. The result is
# committed; run this again after changing the SVG.
# Needs rsvg-convert (Debian: librsvg2-bin) and icotool (icoutils).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
small=()
for size in 16 20 24 32 40 48 64; do
  rsvg-convert -w "$size" -h "$size" "$here/../app_icon.svg" -o "$work/$size.png"
  small+=("$work/$size.png")
done
rsvg-convert -w 256 -h 256 "$here/../app_icon.svg" -o "$work/256.png"
icotool --create --output="${1:-$here/app_icon.ico}" "${small[@]}" --raw="$work/256.png"
