#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build under a temporary prefix, builds the C client against
# it with pkg-config and with CMake's find_package, and runs each. Arguments: the build folder, the C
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

# The CMake package: the shared and the static library, a later major
# version refused.
cmake -S "$here/find_package" -B "$prefix/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $extra" -DCLIENT_SOURCE="$here/c_client.c" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/c_client"
"$prefix/cmake-build/c_client_static"
ldd "$prefix/cmake-build/c_client_static" | grep -q libku && { echo "the static client links libku.so" >&2; exit 1; }
mkdir -p "$prefix/later"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES C)\nfind_package(ku 2 REQUIRED)\n' >"$prefix/later/CMakeLists.txt"
if cmake -S "$prefix/later" -B "$prefix/later/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  echo "find_package(ku 2) accepted version 1" >&2
  exit 1
fi
