#!/usr/bin/env bash
# Renders res/morva.svg into the PNG sizes that the desktop installs and into
# morva.ico, the Windows icon group of 13 images: 48, 32, 24 and 16 pixels in
# 16 colours, the same in 256 colours, 256 pixels as PNG, then 48, 32, 24 and
# 16 pixels in 32-bit colour with alpha. The outputs are committed, so a build
# needs none of these tools; run this again only after changing the picture.
# Needs rsvg-convert (librsvg2-bin), convert (imagemagick), icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p icons
for size in 16 24 32 48 256; do
  rsvg-convert -w "$size" -h "$size" morva.svg -o "$work/rgba-$size.png"
  cp "$work/rgba-$size.png" "icons/morva-$size.png"
done

# icotool keeps the colours it is given and cannot reduce them itself, so the
# 4- and 8-bit images start as palette PNGs. Alpha is first cut to on or off
# (the AND mask is all these depths can show), then one palette slot is left
# for the transparent colour.
for size in 16 24 32 48; do
  convert "$work/rgba-$size.png" -channel A -threshold 50% +channel \
    -dither None -colors 15 "PNG8:$work/pal16-$size.png"
  convert "$work/rgba-$size.png" -channel A -threshold 50% +channel \
    -dither None -colors 255 "PNG8:$work/pal256-$size.png"
done

icotool -c -o morva.ico \
  -b 4 "$work/pal16-48.png" "$work/pal16-32.png" "$work/pal16-24.png" "$work/pal16-16.png" \
  -b 8 "$work/pal256-48.png" "$work/pal256-32.png" "$work/pal256-24.png" "$work/pal256-16.png" \
  -r "$work/rgba-256.png" \
  -b 32 "$work/rgba-48.png" "$work/rgba-32.png" "$work/rgba-24.png" "$work/rgba-16.png"

icotool -l morva.ico
