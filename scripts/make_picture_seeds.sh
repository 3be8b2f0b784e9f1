#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the fuzz seeds of the picture readers (fuzz/seeds/picture/): one
# small file of each format and of the variants the readers treat apart,
# written by ImageMagick from a picture drawn here.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/seeds/picture
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 12x8 gradient:red-blue -fill yellow -draw 'rectangle 2,2 5,5' "$work/source.png"
c() { convert "$work/source.png" "$@"; }
c -quality 80 "$out/baseline.jpg"
c -quality 80 -interlace JPEG "$out/progressive.jpg"
c -colorspace Gray -quality 80 "$out/grey.jpg"
c -colorspace CMYK -quality 80 "$out/cmyk.jpg"
c -define webp:lossless=true "$out/lossless.webp"
c -quality 50 "$out/lossy.webp"
c -alpha set -channel A -evaluate set 50% +channel -quality 50 "$out/alpha.webp"
c -colors 6 "$out/still.gif"
c -colors 6 -interlace GIF "$out/interlaced.gif"
c -colors 6 -type Palette BMP3:"$out/palette8.bmp"
c -colors 6 -type Palette -compress RLE BMP3:"$out/rle8.bmp"
c -monochrome BMP3:"$out/mono.bmp"
c -type TrueColor BMP3:"$out/rgb24.bmp"
c -define bmp:subtype=RGB565 BMP:"$out/rgb565.bmp"
c -alpha set BMP:"$out/argb.bmp"
c -compress LZW "$out/lzw.tif"
c -depth 16 "$out/deep.tif"
c -colors 6 -type Palette "$out/palette.tif"
c -orient RightTop -compress None "$out/turned.tif"

# The palette reader's seeds (fuzz/seeds/palette/): one file of each kind.
palettes=fuzz/seeds/palette
mkdir -p "$palettes"
printf 'GIMP Palette\nName: four\nColumns: 4\n# the four\n  0   0   0\tblack\n255 255 255 white\n255 136   0\n  0   0 136\n' \
    >"$palettes/four.gpl"
printf 'JASC-PAL\r\n0100\r\n3\r\n0 0 0\r\n255 0 0\r\n17 34 51\r\n' >"$palettes/three.pal"
printf '\x00\x00\x00\x00\x00\x07\x07\x00\x00\x07\x00\x07\x00\x07\x00\x00\x07\x07\x07\x07\x00\x07\x07\x07' >"$palettes/default.rgb"
printf '\x00\x00\x00\x00\x00\x0f\x0f\x00\x00\x0f\x00\x0f\x00\x0f\x00\x00\x0f\x0f\x0f\x0f\x00\x0f\x0f\x0f' >>"$palettes/default.rgb"
