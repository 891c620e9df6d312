#!/usr/bin/env bash
# install_test.sh BUILD_DIR: installs the build into a temporary prefix and
# starts the installed program from there, away from the build tree.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/vantiro share/vantiro/app_icon.png share/vantiro/haarcascade_frontalface_default.xml \
            share/applications/vantiro.desktop share/metainfo/org.vantiro.Vantiro.metainfo.xml \
            share/icons/hicolor/16x16/apps/vantiro.png share/icons/hicolor/256x256/apps/vantiro.png \
            share/icons/hicolor/scalable/apps/vantiro.svg share/doc/vantiro/copyright \
            share/doc/vantiro/changelog.gz share/man/man1/vantiro.1.gz; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
[ ! -e "$prefix/bin/app_icon.png" ] || { echo "data files beside the installed program" >&2; exit 1; }
# The manual page reads as one: man's own formatter finds no fault in it.
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/vantiro.1.gz" 2>&1 >/dev/null)
[ -z "$man_warnings" ] || { echo "the manual page: $man_warnings" >&2; exit 1; }
desktop-file-validate "$prefix/share/applications/vantiro.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/org.vantiro.Vantiro.metainfo.xml" >/dev/null
"$here/start_and_quit.sh" "$prefix/bin/vantiro"
