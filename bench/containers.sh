#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Ku pictures where they live: listing a 1.2 MB 2HD floppy image and a
# 40 MB PC-98 hard-disk image (HDI, FAT16 of 1024-byte sectors in a parted
# pc98 partition) and converting every Ku picture on them, with kuconv
# opening the image itself, beside mtools (mdir for the listing; mcopy of
# the files followed by kuconv on the loose files) and beside kuconv on the
# loose files alone, which is the conversion itself. Times are hyperfine's
# medians; instructions are callgrind's, all processes of a command added.
# Every conversion runs on one thread (-j 1), so that the machine's other
# work counts for little.
# Usage: bench/containers.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
export PATH=$PATH:/usr/sbin MTOOLS_SKIP_CHECK=1
for tool in hyperfine valgrind python3 mcopy mdir mmd mkfs.fat parted; do
    command -v "$tool" >/dev/null || { echo "containers.sh: $tool is missing" >&2; exit 1; }
done
kuconv=$build/apps/kuconv/kuconv
[ -x "$kuconv" ] || kuconv=""
[ -n "$kuconv" ] || { echo "containers.sh: no kuconv in $build (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The pictures: every picture of bench/pictures as a Ku file, named 8.3.
mkdir pics
n=0
for picture in "$root"/bench/pictures/*.png; do
    n=$((n + 1))
    "$kuconv" "$picture" "pics/P$(printf %03d $n).KU" >/dev/null 2>&1 || true
done
ku_count=$(ls pics | wc -l)

# The floppy: as many pictures as fit.
"$kuconv" --new-disk 2HD floppy.hdm
for f in pics/*.KU; do
    "$kuconv" --into floppy.hdm "$f" 2>/dev/null || break
done

# The hard disk: 40 MB, the pictures 8 times over in 8 folders.
truncate -s 40M hd.img
parted -s hd.img mklabel pc98 unit chs mkpart primary fat16 1,0,0 639,3,31 >/dev/null
mkfs.fat -F 16 -S 1024 -s 2 -f 2 -r 512 -M 0xF8 -g 4/32 -h 128 --invariant --offset=64 hd.img 40896 >/dev/null
# Names unique over the folders, so that the loose files convert into one
# folder as the image's do into theirs.
for d in 1 2 3 4 5 6 7 8; do
    mmd -i hd.img@@65536 "::DIR$d"
    for f in pics/*.KU; do
        mcopy -i hd.img@@65536 "$f" "::DIR$d/F$d$(basename "$f")"
    done
done
python3 - <<'PY'
import struct
raw = open("hd.img", "rb").read()
header = struct.pack("<8I", 0, 0, 4096, len(raw), 512, 32, 4, 640) + bytes(4096 - 32)
open("hd.hdi", "wb").write(header + raw)
PY
rm hd.img

# The same files loose, as mcopy gives them.
rm -rf loose-floppy loose-hd && mkdir loose-floppy loose-hd
mcopy -s -n -i floppy.hdm '::*' loose-floppy/
mcopy -s -n -i hd.hdi@@69632 '::*' loose-hd/
floppy_files=$(find loose-floppy -type f | wc -l)
hd_files=$(find loose-hd -type f | wc -l)

echo "== $ku_count pictures; floppy: $floppy_files Ku files, hard disk: $hd_files Ku files" \
     "(load average $(cut -d' ' -f1-3 /proc/loadavg))"

run() {  # name, floppy command, hard-disk command
    echo "$1|$2|$3" >>commands.txt
}
: >commands.txt
run "kuconv --list" "$kuconv --list floppy.hdm" "$kuconv --list hd.hdi"
run "mdir -/ (mtools)" "mdir -/ -i floppy.hdm ::" "mdir -/ -i hd.hdi@@69632 ::"
run "kuconv -o (image)" "rm -rf o && $kuconv -j 1 -o o floppy.hdm" "rm -rf o && $kuconv -j 1 -o o hd.hdi"
run "mcopy + kuconv -o" \
    "rm -rf o m && mkdir m && mcopy -s -n -i floppy.hdm '::*' m/ && $kuconv -j 1 -o o \$(find m -type f)" \
    "rm -rf o m && mkdir m && mcopy -s -n -i hd.hdi@@69632 '::*' m/ && $kuconv -j 1 -o o \$(find m -type f)"
run "kuconv -o (loose)" "rm -rf o && $kuconv -j 1 -o o \$(find loose-floppy -type f)" \
    "rm -rf o && $kuconv -j 1 -o o \$(find loose-hd -type f)"

for disk in floppy hd; do
    args=()
    while IFS='|' read -r name floppy hd; do
        command=$floppy
        [ "$disk" = hd ] && command=$hd
        args+=(-n "$name" "$command")
    done <commands.txt
    hyperfine --warmup 2 --runs 10 --output=null --export-json "times-$disk.json" "${args[@]}" >hyperfine.log 2>&1 \
        || { cat hyperfine.log >&2; exit 1; }
    # Instructions: each command once under callgrind, every process counted.
    : >"instructions-$disk.txt"
    while IFS='|' read -r name floppy hd; do
        command=$floppy
        [ "$disk" = hd ] && command=$hd
        rm -rf cg && mkdir cg
        valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg/%p.out" \
            bash -c "$command" >/dev/null 2>&1 || true
        total=$(cat cg/*.out 2>/dev/null | awk '/^summary:/ {s += $2} END {printf "%.0f\n", s}')
        echo "$name|$total" >>"instructions-$disk.txt"
    done <commands.txt
done

python3 - <<'PY'
import json
for disk, title in (("floppy", "2HD floppy image, 1.2 MB"), ("hd", "HDI hard-disk image, 40 MB")):
    results = {r["command"]: r for r in json.load(open(f"times-{disk}.json"))["results"]}
    counts = dict(line.rstrip("\n").split("|") for line in open(f"instructions-{disk}.txt"))
    loose = results["kuconv -o (loose)"]["median"]
    print(f"\n{title}")
    print(f"{'command':<20} {'median ms':>10} {'/ loose':>8} {'instructions':>15}")
    for name, r in results.items():
        print(f"{name:<20} {r['median'] * 1e3:10.1f} {r['median'] / loose:8.2f} {int(counts.get(name, 0)):15,}")
PY
