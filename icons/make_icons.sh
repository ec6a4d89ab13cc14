#!/usr/bin/env bash
# Draws the application icon (a rising bar chart on an indigo tile) at every size we ship.
set -euo pipefail
cd "$(dirname "$0")"
draw() {
  local size=$1 out=$2
  local s; s=$(awk "BEGIN{print $size/32}")
  convert -size "${size}x${size}" xc:none \
    -fill '#4338ca' -draw "roundrectangle 0,0 $((size-1)),$((size-1)) $(awk "BEGIN{print 6*$s}"),$(awk "BEGIN{print 6*$s}")" \
    -fill '#e0e7ff' \
    -draw "rectangle $(awk "BEGIN{print 7*$s}"),$(awk "BEGIN{print 18*$s}") $(awk "BEGIN{print 11*$s-1}"),$(awk "BEGIN{print 25*$s-1}")" \
    -draw "rectangle $(awk "BEGIN{print 14*$s}"),$(awk "BEGIN{print 13*$s}") $(awk "BEGIN{print 18*$s-1}"),$(awk "BEGIN{print 25*$s-1}")" \
    -draw "rectangle $(awk "BEGIN{print 21*$s}"),$(awk "BEGIN{print 7*$s}") $(awk "BEGIN{print 25*$s-1}"),$(awk "BEGIN{print 25*$s-1}")" \
    -strip "PNG32:$out"
}
draw 16 16x16.png
draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
cp 32x32.png ../ui/public/icon.png

# The tray pictures: an open ring with a dot at its upper right, 64 x 64. The light-theme one
# is slate grey with a blue dot; the dark-theme one is white.
tray() {
  local ring=$1 dot=$2 out=$3
  convert -size 64x64 xc:none \
    -fill none -stroke "$ring" -strokewidth 7 -draw "arc 8,8 56,56 -20,290" \
    -stroke none -fill "$dot" -draw "circle 50,14 50,22" \
    -strip "PNG32:$out"
}
tray 'rgb(45,50,58)' 'rgb(0,104,253)' tray-light.png
tray 'rgb(255,255,255)' 'rgb(255,255,255)' tray-dark.png
