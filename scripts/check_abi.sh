#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares a built libku.so.1 with the stored description of the 1.0
# interface (codec/abi/libku-1.0.abi) and fails on any change a program
# built against 1.0 could see: a function removed, or a change to a 1.0
# function or a type it takes (abidiff cannot tell a harmless type change
# from a breaking one, so every one fails). Added functions are fine. The
# description was made from the 1.0 library with
#   abidw --headers-dir codec --header-file codec/ku.h --drop-private-types \
#         --no-corpus-path --no-comp-dir-path --short-locs libku.so.1 Usage: check_abi.sh LIBKU.so.1 [SOURCE_DIR]
set -euo pipefail
library=$1
source_dir=${2:-$(cd "$(dirname "$0")/.." && pwd)}
stored=$source_dir/codec/abi/libku-1.0.abi
command -v abidiff >/dev/null || { echo "check_abi: abidiff (abigail-tools) is not installed" >&2; exit 1; }
status=0
abidiff --headers-dir2 "$source_dir/codec" --header-file2 "$source_dir/codec/ku.h" --no-added-syms \
    "$stored" "$library" || status=$?
# abidiff's status is a bit field: 1 an error of its own, 2 a usage error,
# 4 a change, 8 an incompatible change.
if (( status & 3 )); then
  echo "check_abi: abidiff could not compare (status $status)" >&2
  exit 1
fi
if (( status & 12 )); then
  echo "check_abi: $library breaks the 1.0 interface (above)" >&2
  exit 1
fi
echo "check_abi: $library keeps the 1.0 interface"
