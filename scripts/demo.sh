#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Ku98, draws the sample picture on a modelled PC-98, saves it as
# sample.Ku with `ku98 /s`, powers the machine on afresh, then loads and shows
# sample.Ku with `ku98` and writes what the monitor shows to sample.png.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default
bin=$PWD/build/default
demo=$PWD/build/demo
mkdir -p "$demo"
export PC98_MACHINE=$demo/machine.pc98
cd "$demo"
"$bin/apps/pc98/pc98" reset
"$bin/scripts/make_sample" sample.rgb
"$bin/driver/ku98" /s "/cKu98 sample picture" sample
"$bin/apps/pc98/pc98" reset
"$bin/driver/ku98" sample
"$bin/apps/pc98/pc98" screenshot sample.png
echo
echo "sample.Ku loaded onto the modelled screen; what the monitor shows is in $demo/sample.png"
echo "(run '$bin/apps/pc98/pc98 monitor' to watch the screen in a window)"
