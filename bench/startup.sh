#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole process: `ku98 NAME` of a real picture, and `kuconv` of the same
# file where it is built, beside /bin/true and pngtopnm (netpbm) on the same
# picture, timed with hyperfine (interleaved runs); prints for each picture
# the medians, the CPU time (user + system, hyperfine's means) and the ratios.
# Usage: bench/startup.sh [BUILD_DIR [PICTURE.png...]]
# (default build/bench, and a light and a heavy picture of bench/pictures)
# Settings from the environment:
#   STARTUP_CPU=N    run hyperfine, and so every command, pinned to processor N
#   STARTUP_RUNS=N   runs of each command (default 500, warm-up 50)
#   STARTUP_SHORT=1  time only /bin/true and ku98, not pngtopnm and kuconv
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
shift || true
pictures=("$@")
[ ${#pictures[@]} -gt 0 ] || pictures=("$root/bench/pictures/game-worldmap-16.png" "$root/bench/pictures/photo-coffee-16d.png")
for i in "${!pictures[@]}"; do pictures[i]=$(realpath "${pictures[i]}"); done
build=$(realpath "$build")
for tool in hyperfine pngtopnm python3; do
    command -v "$tool" >/dev/null || { echo "startup.sh: $tool is missing" >&2; exit 1; }
done
ku98=$build/driver/ku98
pc98=$build/apps/pc98/pc98
[ -x "$ku98" ] && [ -x "$pc98" ] || { echo "startup.sh: no $ku98 or $pc98 (build first)" >&2; exit 1; }
kuconv=$(find "$build" -maxdepth 3 -type f -name kuconv -perm -u+x | head -n 1)
runs=${STARTUP_RUNS:-500}
pin=()
[ -z "${STARTUP_CPU:-}" ] || pin=(taskset -c "$STARTUP_CPU")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PC98_MACHINE=$work/machine.pc98
cd "$work"

for picture in "${pictures[@]}"; do
    cp "$picture" pic.png
    rm -f pic.Ku
    # kuconv writes any picture (16 or 256 colours); without it a 16-colour
    # picture goes onto the screen and is saved by ku98 itself.
    if [ -n "$kuconv" ]; then
        "$kuconv" pic.png pic.Ku >/dev/null 2>&1
    else
        "$pc98" import pic.png >/dev/null 2>&1
        "$ku98" /s pic >/dev/null
    fi
    "$pc98" reset >/dev/null
    commands=(-n true /bin/true -n "ku98 NAME" "$ku98 pic")
    if [ -z "${STARTUP_SHORT:-}" ]; then
        commands+=(-n pngtopnm "pngtopnm pic.png")
        [ -z "$kuconv" ] || commands+=(-n kuconv "$kuconv pic.Ku out.png")
    fi
    echo "== $(basename "$picture") (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    if ! "${pin[@]}" hyperfine -N --warmup 50 --runs "$runs" --output=null --export-json times.json "${commands[@]}" \
            >hyperfine.log 2>&1; then
        cat hyperfine.log >&2
        exit 1
    fi
    python3 - times.json <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
true = results["true"]["median"]
true_cpu = results["true"]["user"] + results["true"]["system"]
png = results.get("pngtopnm", {}).get("median")
print(f"{'command':<12} {'median ms':>10} {'mean ms':>9} {'cpu ms':>7} {'/ true':>7} {'cpu/true':>8}"
      + (f" {'/ pngtopnm':>11}" if png else ""))
for name, r in results.items():
    cpu = r["user"] + r["system"]
    line = (f"{name:<12} {r['median'] * 1e3:10.3f} {r['mean'] * 1e3:9.3f} {cpu * 1e3:7.3f}"
            f" {r['median'] / true:7.2f} {cpu / true_cpu:8.2f}")
    if png:
        line += f" {r['median'] / png:11.2f}"
    print(line)
PY
done
