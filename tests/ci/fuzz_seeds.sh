#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every fuzz target starts from seeds: fuzz/NAME.cpp has files in
# fuzz/seeds/NAME, which CI hands to the target with its corpus.
set -euo pipefail
missing=0
for source in "$1"/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  seeds="$1/fuzz/seeds/$name"
  if [ -z "$(find -L "$seeds" -type f -size +0 2>/dev/null | head -n 1)" ]; then
    echo "fuzz target $name has no seeds in fuzz/seeds/$name"
    missing=1
  fi
done
exit "$missing"
