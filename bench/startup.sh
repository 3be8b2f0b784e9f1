#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole process: `ku98 NAME` of a real 640 x 400 picture, and `kuconv`
# of the same file where it is built, beside /bin/true and pngtopnm
# (netpbm) on the same picture, timed with hyperfine; prints the medians and
# the ratios for each picture.
# Usage: bench/startup.sh [BUILD_DIR [PICTURE.png...]]
# (default build/bench, and a light and a heavy picture of bench/pictures)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
shift || true
pictures=("$@")
[ ${#pictures[@]} -gt 0 ] || pictures=("$root/bench/pictures/game-worldmap-16.png" "$root/bench/pictures/photo-coffee-16d.png")
for tool in hyperfine pngtopnm python3; do
    command -v "$tool" >/dev/null || { echo "startup.sh: $tool is missing" >&2; exit 1; }
done
ku98=$build/driver/ku98
pc98=$build/apps/pc98/pc98
[ -x "$ku98" ] && [ -x "$pc98" ] || { echo "startup.sh: no $ku98 or $pc98 (build first)" >&2; exit 1; }
kuconv=$(find "$build" -maxdepth 3 -type f -name kuconv -perm -u+x | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PC98_MACHINE=$work/machine.pc98
cd "$work"

for picture in "${pictures[@]}"; do
    "$pc98" import "$picture" >/dev/null
    "$ku98" /s pic >/dev/null
    cp "$picture" pic.png
    commands=(-n true /bin/true -n "ku98 NAME" "$ku98 pic" -n pngtopnm "pngtopnm pic.png")
    [ -z "$kuconv" ] || commands+=(-n kuconv "$kuconv pic.Ku out.png")
    echo "== $(basename "$picture") (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    if ! hyperfine -N --warmup 50 --runs 500 --output=null --export-json times.json "${commands[@]}" \
            >hyperfine.log 2>&1; then
        cat hyperfine.log >&2
        exit 1
    fi
    python3 - times.json <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
true = results["true"]["median"]
png = results["pngtopnm"]["median"]
print(f"{'command':<12} {'median ms':>10} {'mean ms':>9} {'/ true':>7} {'/ pngtopnm':>11}")
for name, r in results.items():
    print(f"{name:<12} {r['median'] * 1e3:10.3f} {r['mean'] * 1e3:9.3f} {r['median'] / true:7.2f} {r['median'] / png:11.2f}")
PY
done
