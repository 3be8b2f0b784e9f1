#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the true-colour pictures of the reduction benchmark (see SOURCES):
# real pictures from Debian packages at 640 x 400, written as 8-bit RGB PNG
# into the folder given (default build/bench-reduction/sources). Needs
# apt-get (the packages are only downloaded and unpacked in a temporary
# folder, never installed) and ImageMagick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build/bench-reduction/sources}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert=$(command -v convert-im6.q16 || command -v convert)

packages=(python3-skimage crawl-tiles-data pingus-data tuxpaint-data)
(cd "$work" && apt-get download "${packages[@]}" >/dev/null 2>&1) || {
    echo "make_sources.sh: apt-get download ${packages[*]} failed (run apt-get update?)" >&2
    exit 1
}
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
r=$work/root
skimage=$r/usr/lib/python3/dist-packages/skimage/data
crawl=$r/usr/share/crawl/dat/tiles
pingus=$r/usr/share/games/pingus/data/images
tuxpaint=$r/usr/share/tuxpaint/starters

# NAME SOURCE HOW: "cover" (scaled to cover 640 x 400, the centre cut),
# "fit" (scaled to fit inside, black around it) or "crop" (cut at full size
# from the top left: pixel art is not scaled).
pictures=(
    "photo-astronaut $skimage/astronaut.png cover"
    "photo-coffee $skimage/coffee.png cover"
    "photo-rocket $skimage/rocket.jpg cover"
    "photo-chelsea $skimage/chelsea.png cover"
    "photo-motorcycle $skimage/motorcycle_left.png cover"
    "photo-hubble $skimage/hubble_deep_field.jpg cover"
    "painted-prince $crawl/title_kaonedong_menkaure_prince_of_dust.png fit"
    "cartoon-natasha $crawl/title_froggy_natasha_and_boris.png fit"
    "tiles-monsters $crawl/main.png crop"
    "game-worldmap $pingus/worldmaps/tutorial_layer0.jpg cover"
    "line-street $tuxpaint/street.png cover"
)
for entry in "${pictures[@]}"; do
    read -r name source how <<<"$entry"
    case $how in
        cover) geometry=(-resize 640x400^ -gravity center -extent 640x400) ;;
        fit) geometry=(-resize 640x400 -gravity center -background black -extent 640x400) ;;
        crop) geometry=(-crop 640x400+0+0 +repage) ;;
    esac
    "$convert" "$source" -background white -alpha remove -alpha off -colorspace sRGB "${geometry[@]}" \
        -strip -define png:color-type=2 "PNG24:$out/$name.png"
done
echo "$out"
