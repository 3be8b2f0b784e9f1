#!/usr/bin/env bash
# Installs the build under a temporary prefix, builds the C client against
# it with pkg-config and runs it. Arguments: the build folder, the C
# compiler, extra compiler flags (the sanitizers of the build).
set -euo pipefail
build=$1
cc=$2
extra=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# The library's component only: its own manifest, so that a full install
# by another test at the same time is not disturbed.
cmake --install "$build" --prefix "$prefix" --component ku >/dev/null
test -f "$prefix/include/ku.h"
libdir=$(find "$prefix/lib" -name pkgconfig -type d)
case "$libdir" in */lib/*-linux-*/pkgconfig) ;; *) echo "ku.pc not in the multiarch folder: $libdir" >&2; exit 1 ;; esac
export PKG_CONFIG_PATH=$libdir
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $extra -o "$prefix/c_client" "$here/c_client.c" $(pkg-config --cflags --libs ku)
lib=$(dirname "$libdir")
soname=$(objdump -p "$(readlink -f "$lib/libku.so.1")" | awk '/SONAME/ {print $2}')
[ "$soname" = libku.so.1 ] || { echo "soname $soname" >&2; exit 1; }
# Only the C interface is exported.
others=$(nm -D --defined-only "$(readlink -f "$lib/libku.so.1")" | awk '{print $3}' | grep -v '^ku_' || true)
[ -z "$others" ] || { echo "exported besides ku_*: $others" >&2; exit 1; }
LD_LIBRARY_PATH=$lib "$prefix/c_client"
