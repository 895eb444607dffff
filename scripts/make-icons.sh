#!/usr/bin/env bash
# Draws the application icons (a white envelope on a blue rounded square) into src/desktop/icons/.
# The PNGs are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")/../src/desktop/icons"
convert -size 512x512 xc:none \
  -fill '#1a73e8' -draw 'roundrectangle 16,16 495,495 96,96' \
  -fill white -draw 'roundrectangle 100,150 411,361 24,24' \
  -fill none -stroke '#1a73e8' -strokewidth 22 -draw 'polyline 112,168 256,280 399,168' \
  master.png
for size in 32 128; do
  convert master.png -resize ${size}x${size} -define png:color-type=6 PNG32:${size}x${size}.png
done
rm master.png
