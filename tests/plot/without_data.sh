#!/bin/bash
# Runs each test named by the patterns alone, with the known-answer folder
# pointed at an empty one, and fails unless every test that ran failed: a
# test that passes without its data compared nothing. A test skipped on
# this processor (a lane form it lacks) proves nothing either way.
# Usage: without_data.sh TEST_BINARY EMPTY_FOLDER PATTERN...
binary=$1 empty=$2
shift 2
rm -rf "$empty" && mkdir -p "$empty" || exit 1
ran=0 bad=0
for pattern in "$@"; do
  tests=$("$binary" --gtest_list_tests --gtest_filter="$pattern" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  [ -n "$tests" ] || { echo "no test matches $pattern"; bad=1; continue; }
  for t in $tests; do
    out=$(VG_TESTDATA_DIR="$empty" "$binary" --gtest_filter="$t" 2>&1)
    rc=$?
    if grep -q '^\[  SKIPPED \]' <<<"$out"; then
      echo "skipped: $t"
    elif [ $rc -eq 0 ]; then
      echo "passed without its data: $t"
      bad=1
    else
      echo "fails without its data, as it must: $t"
      ran=$((ran + 1))
    fi
  done
done
[ $ran -gt 0 ] || { echo "no test ran"; bad=1; }
exit $bad
