#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# .ci/ctest fails a run in which any test was skipped, also one whose program
# exits with success, and passes a run of tests that all ran and passed.
set -euo pipefail
runner="$1/.ci/ctest"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

project() {  # NAME COMMAND: a test project of one passing test and NAME
  mkdir -p "$dir/$1"
  cat >"$dir/$1/CTestTestfile.cmake" <<CMAKE
add_test(passes "true")
add_test($1 "sh" "-c" "$2")
set_tests_properties($1 PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
CMAKE
}
project skips_with_success "echo '[  SKIPPED ] the suite could not start'; exit 0"
project skips_with_failure "echo '[  SKIPPED ] the suite could not start'; exit 1"
project runs "echo fine"

for name in skips_with_success skips_with_failure; do
  if "$runner" --test-dir "$dir/$name" >"$dir/$name.log" 2>&1; then
    echo "a run with a skipped test ($name) passed:"; cat "$dir/$name.log"; exit 1
  fi
  grep -q "$name (Skipped)" "$dir/$name.log" || { echo "the skipped test is not named:"; cat "$dir/$name.log"; exit 1; }
done
"$runner" --test-dir "$dir/runs" >"$dir/runs.log" 2>&1 || { echo "a run of passing tests failed:"; cat "$dir/runs.log"; exit 1; }
echo "ok"
