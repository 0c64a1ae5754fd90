#!/usr/bin/env bash
# The application icon from our SVG mark: one .ico with 16, 24, 32, 48, 64 and 256 px images in
# 32-bit colour (alpha included), for the executable's icon group.
#   make-icon.sh <mark.svg> <out.ico>
set -euo pipefail
svg=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 256; do
  convert -background none -density 384 "$svg" -resize "${size}x${size}" -gravity center \
    -extent "${size}x${size}" -define png:color-type=6 "PNG32:$work/$size.png"
done
convert "$work"/16.png "$work"/24.png "$work"/32.png "$work"/48.png "$work"/64.png "$work"/256.png \
  "$out"
