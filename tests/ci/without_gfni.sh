#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program on valgrind's model of the processor, which has AVX2
# but neither the Galois-field instructions nor AVX-512, so that the code
# chosen for such processors runs here too.
# Usage: without_gfni.sh TEST_PROGRAM [ARGUMENT...]
if ! command -v valgrind >/dev/null; then
    echo "[  SKIPPED ] valgrind is missing (apt-get install valgrind)"
    [ -n "${CI:-}" ] && exit 1
    exit 0
fi
exec valgrind -q --tool=none --error-exitcode=1 "$@"
