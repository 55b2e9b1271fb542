#!/usr/bin/env bash
# `cmake --install` of the build (its desktop part) puts the program, its desktop entry and the
# icon sizes where a desktop finds them, and the entry stays valid.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null
want=(
  bin/Morva
  share/applications/morva.desktop
  share/icons/hicolor/16x16/apps/morva.png
  share/icons/hicolor/24x24/apps/morva.png
  share/icons/hicolor/32x32/apps/morva.png
  share/icons/hicolor/48x48/apps/morva.png
  share/icons/hicolor/256x256/apps/morva.png
  share/icons/hicolor/scalable/apps/morva.svg
)
for f in "${want[@]}"; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ -x "$prefix/bin/Morva" ] || { echo "bin/Morva is not executable"; exit 1; }
desktop-file-validate "$prefix/share/applications/morva.desktop"
# The entry starts the installed program and names the installed icon.
grep -qx 'Exec=Morva' "$prefix/share/applications/morva.desktop"
grep -qx 'Icon=morva' "$prefix/share/applications/morva.desktop"
for size in 16 24 32 48 256; do
  # Width and height from the PNG's IHDR, big-endian at offsets 16 and 20.
  dims=$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/${size}x${size}/apps/morva.png" |
         awk '{ print ($1*16777216 + $2*65536 + $3*256 + $4) "x" ($5*16777216 + $6*65536 + $7*256 + $8) }')
  [ "$dims" = "${size}x${size}" ] || { echo "${size}x${size}/apps/morva.png is $dims"; exit 1; }
done
echo "installed: ${want[*]}"
