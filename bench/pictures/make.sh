#!/usr/bin/env bash
# Remakes the benchmark pictures from their sources in Debian packages (see
# SOURCES): each picture at 640 x 400 as a 4-bit indexed PNG without error
# diffusion (NAME-16.png) and with it (NAME-16d.png), and as an 8-bit indexed
# PNG (NAME-256.png). Needs apt-get (the packages are only downloaded and
# unpacked in a temporary folder, never installed) and ImageMagick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert=$(command -v convert-im6.q16 || command -v convert)

packages=(python3-skimage crawl-tiles-data pingus-data tuxpaint-data)
(cd "$work" && apt-get download "${packages[@]}" >/dev/null 2>&1) || {
    echo "make.sh: apt-get download ${packages[*]} failed (run apt-get update?)" >&2
    exit 1
}
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
r=$work/root
skimage=$r/usr/lib/python3/dist-packages/skimage/data
crawl=$r/usr/share/crawl/dat/tiles
pingus=$r/usr/share/games/pingus/data/images
tuxpaint=$r/usr/share/tuxpaint/starters

# NAME SOURCE HOW: HOW is "cover" (scaled to cover 640 x 400, centre cut),
# "fit" (scaled to fit inside, black around it) or "crop" (cut at full size
# from the top left, for pixel art that must not be scaled).
pictures=(
    "photo-astronaut $skimage/astronaut.png cover"
    "photo-coffee $skimage/coffee.png cover"
    "photo-rocket $skimage/rocket.jpg cover"
    "painted-prince $crawl/title_kaonedong_menkaure_prince_of_dust.png fit"
    "cartoon-natasha $crawl/title_froggy_natasha_and_boris.png fit"
    "tiles-monsters $crawl/main.png crop"
    "tiles-floor $crawl/floor.png crop"
    "game-worldmap $pingus/worldmaps/tutorial_layer0.jpg cover"
    "line-street $tuxpaint/street.png cover"
)

for entry in "${pictures[@]}"; do
    read -r name source how <<<"$entry"
    case $how in
        cover) shape=(-resize '640x400^' -gravity center -extent 640x400) ;;
        fit) shape=(-resize 640x400 -background black -gravity center -extent 640x400) ;;
        crop) shape=(-crop 640x400+0+0 +repage) ;;
    esac
    # A transparent ground becomes white, as the picture is meant to be seen.
    base=(-background white -alpha remove -alpha off "${shape[@]}" +repage -strip)
    "$convert" "$source" "${base[@]}" +dither -colors 16 \
        -define png:bit-depth=4 -define png:color-type=3 -define png:compression-level=9 "$here/$name-16.png"
    "$convert" "$source" "${base[@]}" -dither FloydSteinberg -colors 16 \
        -define png:bit-depth=4 -define png:color-type=3 -define png:compression-level=9 "$here/$name-16d.png"
    "$convert" "$source" "${base[@]}" -dither FloydSteinberg -colors 256 \
        -define png:bit-depth=8 -define png:color-type=3 -define png:compression-level=9 "$here/$name-256.png"
    echo "$name"
done
