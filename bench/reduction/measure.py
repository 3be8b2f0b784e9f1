#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How good the colour reduction is, beside pngquant and ImageMagick, on the
true-colour pictures that make_sources.sh makes (real pictures from Debian
packages, SOURCES): each picture at 640 x 400 reduced to 16 colours on the
4-bit level grid (without and with a dither) and to 256 colours, by kuconv,
by pngquant (--posterize 4 for the 4-bit grid) and by ImageMagick (its
colours then rounded to the 4-bit grid), all in one run.

The metrics come from scikit-image: the CIEDE2000 difference pixel by pixel
(mean and 95th percentile), the same after a blur of 1 pixel (the picture
seen from a little way off, which is what a dither is for), SSIM; besides
them the share of the input's flat 8 x 8 tiles that stay in at most 2
colours, the mean colour of small salient regions (an iris, a badge, a
stripe of colour), the Ku file size (the reduced picture saved by kuconv,
and by kuconv --smallest where it has it) and the time of a reduction.

    bench/reduction/make_sources.sh build/bench-reduction/sources
    bench/reduction/measure.py --kuconv build/bench/apps/kuconv/kuconv build/bench-reduction/sources
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage import io
from skimage.color import deltaE_ciede2000, rgb2lab
from skimage.filters import gaussian
from skimage.metrics import structural_similarity

# Small salient regions: picture, what, x0, y0, x1, y1 (640 x 400 pixels).
REGIONS = [
    ("photo-chelsea", "green iris", 225, 140, 265, 175),
    ("photo-astronaut", "mission badge", 190, 330, 240, 385),
    ("photo-motorcycle", "red tank", 305, 170, 345, 190),
    ("photo-coffee", "crema", 280, 120, 340, 145),
    ("cartoon-natasha", "gold crown", 280, 85, 340, 110),
]


def run(command, **kw):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def read_rgb(path):
    picture = io.imread(path)
    if picture.ndim == 2:
        picture = np.stack([picture] * 3, axis=2)
    return picture[:, :, :3].astype(np.uint8)


def snap(rgb):
    """ImageMagick's colours rounded to the 4-bit grid, as a Ku file holds them."""
    return ((rgb.astype(np.int32) + 8) // 17 * 17).astype(np.uint8)


class Methods:
    def __init__(self, kuconv, folder):
        self.kuconv = kuconv
        self.folder = folder
        self.smallest = b"--smallest" in run([kuconv, "--help"]).stdout

    def ours(self, source, colours, dither):
        ku = os.path.join(self.folder, "out.Ku")
        png = os.path.join(self.folder, "out.png")
        command = [self.kuconv, source, ku, "--reduce=" + dither, "--colours", str(colours)]
        times = []
        for _ in range(3):
            start = time.perf_counter()
            run(command)
            times.append(time.perf_counter() - start)
        run([self.kuconv, ku, png])
        size = os.path.getsize(ku)
        smallest = None
        if self.smallest:
            run([self.kuconv, source, ku, "--reduce=" + dither, "--colours", str(colours), "--smallest"])
            smallest = os.path.getsize(ku)
        return read_rgb(png), size, smallest, statistics.median(times)

    def pngquant(self, source, colours, dither):
        out = os.path.join(self.folder, "pq.png")
        command = ["pngquant", "--force", "--output", out, "--speed", "1"]
        if colours == 16:
            command += ["--posterize", "4"]
        command += ["--nofs"] if dither == "none" else ["--floyd=1"]
        run(command + [str(colours), source])
        return read_rgb(out), self.ku_size(out, colours), None, None

    def imagemagick(self, source, colours, dither):
        out = os.path.join(self.folder, "im.png")
        run(["convert", source, "-dither", "None" if dither == "none" else "FloydSteinberg", "-colors", str(colours),
             "PNG24:" + out])
        rgb = read_rgb(out)
        if colours == 16:
            rgb = snap(rgb)
            io.imsave(out, rgb, check_contrast=False)
        return rgb, self.ku_size(out, colours), None, None

    def ku_size(self, png, colours):
        """The size of the same pixels saved as a Ku file by kuconv."""
        indexed = os.path.join(self.folder, "indexed.png")
        run(["convert", png, "-colors", str(colours), "+dither", "PNG8:" + indexed])
        ku = os.path.join(self.folder, "other.Ku")
        try:
            run([self.kuconv, indexed, ku, "--colours", str(colours)])
        except subprocess.CalledProcessError:
            return None
        return os.path.getsize(ku)


def flat_tiles(original):
    """The 8 x 8 tiles of the input with every level within 2 of each other."""
    h, w, _ = original.shape
    tiles = []
    for y in range(0, h - 7, 8):
        for x in range(0, w - 7, 8):
            t = original[y:y + 8, x:x + 8].astype(np.int32)
            if (t.max(axis=(0, 1)) - t.min(axis=(0, 1))).max() <= 2:
                tiles.append((y, x))
    return tiles


def figures(original, reduced, name, tiles):
    lab_o = rgb2lab(original)
    lab_r = rgb2lab(reduced)
    de = deltaE_ciede2000(lab_o, lab_r)
    blur_o = rgb2lab(gaussian(original, sigma=1, channel_axis=2))
    blur_r = rgb2lab(gaussian(reduced, sigma=1, channel_axis=2))
    blurred = deltaE_ciede2000(blur_o, blur_r)
    ssim = structural_similarity(original, reduced, channel_axis=2, data_range=255)
    flat = None
    if tiles:
        kept = 0
        for y, x in tiles:
            t = reduced[y:y + 8, x:x + 8].reshape(-1, 3)
            kept += len(np.unique(t, axis=0)) <= 2
        flat = kept / len(tiles)
    regions = []
    for picture, what, x0, y0, x1, y1 in REGIONS:
        if picture != name:
            continue
        mo = original[y0:y1, x0:x1].reshape(-1, 3).mean(axis=0) / 255.0
        mr = reduced[y0:y1, x0:x1].reshape(-1, 3).mean(axis=0) / 255.0
        regions.append((what, float(deltaE_ciede2000(rgb2lab(mo[None, None, :]), rgb2lab(mr[None, None, :]))[0, 0])))
    return {
        "mean": float(de.mean()),
        "p95": float(np.percentile(de, 95)),
        "blur": float(blurred.mean()),
        "blur95": float(np.percentile(blurred, 95)),
        "ssim": float(ssim),
        "flat": flat,
        "regions": regions,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kuconv", required=True)
    parser.add_argument("--only-ours", action="store_true",
                        help="kuconv alone, without and with diffusion (for an older kuconv)")
    parser.add_argument("--setups", help="only these, by name, separated by commas (\"16 none,256 none\")")
    parser.add_argument("--pictures", help="only these pictures, by name, separated by commas")
    parser.add_argument("sources")
    args = parser.parse_args()
    names = sorted(f[:-4] for f in os.listdir(args.sources) if f.endswith(".png"))
    if not names:
        sys.exit("measure.py: no pictures in " + args.sources + " (run make_sources.sh)")
    setups = [
        ("16 none", 16, "none", ["ours", "pngquant", "imagemagick"]),
        ("16 diffuse", 16, "diffuse", ["ours", "pngquant", "imagemagick"]),
        ("16 compact", 16, "compact", ["ours"]),
        ("16 ordered", 16, "ordered", ["ours"]),
        ("256 none", 256, "none", ["ours", "pngquant", "imagemagick"]),
        ("256 diffuse", 256, "diffuse", ["ours", "pngquant", "imagemagick"]),
    ]
    if args.setups:
        setups = [s for s in setups if s[0] in args.setups.split(",")]
    if args.pictures:
        names = [n for n in names if n in args.pictures.split(",")]
    if args.only_ours:
        setups = [(s, c, d, ["ours"]) for s, c, d, _ in setups if d in ("none", "diffuse")]
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        methods = Methods(args.kuconv, folder)
        for name in names:
            source = os.path.join(args.sources, name + ".png")
            original = read_rgb(source)
            tiles = flat_tiles(original)
            for setup, colours, dither, tools in setups:
                for tool in tools:
                    reduced, size, smallest, seconds = getattr(methods, tool)(source, colours, dither)
                    f = figures(original, reduced, name, tiles)
                    f.update(size=size, smallest=smallest, seconds=seconds)
                    results[(setup, tool, name)] = f
                    print(f"{name:18} {setup:12} {tool:12} mean {f['mean']:5.2f} p95 {f['p95']:5.2f} "
                          f"blur {f['blur']:5.2f} ssim {f['ssim']:.3f} size {size}", file=sys.stderr, flush=True)

    def mean_of(setup, tool, key):
        values = [results[(setup, tool, n)][key] for n in names if results[(setup, tool, n)][key] is not None]
        return statistics.mean(values) if values else None

    def p95_of(setup, tool, key):
        values = [results[(setup, tool, n)][key] for n in names]
        return statistics.mean(values)

    print(f"{len(names)} pictures, 640 x 400: {', '.join(names)}\n")
    print("| colours, dither | tool | CIEDE2000 mean | p95 | blurred mean | blurred p95 | SSIM | flat tiles in <= 2 colours | Ku bytes | reduction s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for setup, _, _, tools in setups:
        for tool in tools:
            size = mean_of(setup, tool, "size")
            flat = mean_of(setup, tool, "flat")
            seconds = mean_of(setup, tool, "seconds")
            print(f"| {setup} | {tool} | {mean_of(setup, tool, 'mean'):.2f} | {p95_of(setup, tool, 'p95'):.2f} | "
                  f"{mean_of(setup, tool, 'blur'):.2f} | {p95_of(setup, tool, 'blur95'):.2f} | "
                  f"{mean_of(setup, tool, 'ssim'):.3f} | {'' if flat is None else f'{100 * flat:.0f}%'} | "
                  f"{'' if size is None else f'{size:.0f}'} | {'' if seconds is None else f'{seconds:.3f}'} |")
    smallest = mean_of("16 diffuse", "ours", "smallest") if ("16 diffuse", "ours", names[0]) in results else None
    if smallest is not None:
        print(f"\nkuconv --smallest, 16 diffuse: {smallest:.0f} bytes against {mean_of('16 diffuse', 'ours', 'size'):.0f}")
    if ("16 none", "ours", names[0]) not in results:
        return
    print("\nSalient regions, CIEDE2000 of the region's mean colour (16 colours, no dither):\n")
    print("| picture | region | ours | pngquant | imagemagick |")
    print("|---|---|---|---|---|")
    for picture, what, *_ in REGIONS:
        if picture not in names:
            continue
        row = [dict(results[("16 none", tool, picture)]["regions"])[what] if ("16 none", tool, picture) in results
               else None for tool in ("ours", "pngquant", "imagemagick")]
        print(f"| {picture} | {what} | " + " | ".join("" if v is None else f"{v:.1f}" for v in row) + " |")


if __name__ == "__main__":
    main()
