#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's example program, as a reader copies it: taken from between
# its markers, built against the installed library with pkg-config, and run
# on a good file and a damaged one. Arguments: the build folder, the C
# compiler, kuconv (to make the file), extra compiler flags.
set -euo pipefail
build=$1
cc=$2
kuconv=$3
extra=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component ku >/dev/null
export PKG_CONFIG_PATH=$(find "$prefix/lib" -name pkgconfig -type d)
sed -n '/<!-- example: begin -->/,/<!-- example: end -->/p' "$source_dir/README.md" | sed '1,2d;$d' | sed '$d' \
    >"$prefix/kuinfo.c"
grep -q 'int main' "$prefix/kuinfo.c" || { echo "no example found in the README" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $extra -o "$prefix/kuinfo" "$prefix/kuinfo.c" $(pkg-config --cflags --libs ku)
export LD_LIBRARY_PATH=$(dirname "$PKG_CONFIG_PATH")
"$kuconv" --reduce none "$source_dir/docs/pictures/cat.png" "$prefix/cat.Ku" >/dev/null
out=$("$prefix/kuinfo" "$prefix/cat.Ku")
case "$out" in
  "451 x 300, 16 colours, shown 451 x 300, "*" pixels of colour 0") ;;
  *) echo "unexpected: $out" >&2; exit 1 ;;
esac
head -c 200 "$prefix/cat.Ku" >"$prefix/cut.Ku"
if err=$("$prefix/kuinfo" "$prefix/cut.Ku" 2>&1); then
  echo "a damaged file was read: $err" >&2
  exit 1
fi
case "$err" in
  *"truncated"*"The file ends after 200 bytes.") ;;
  *) echo "unexpected reason: $err" >&2; exit 1 ;;
esac
echo "$out"
