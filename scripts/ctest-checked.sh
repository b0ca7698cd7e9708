#!/usr/bin/env bash
# Runs ctest on a build directory with the given arguments, then scripts/check-skips.py on its
# JUnit report: a run passes only when every test passed or skipped for something this machine
# really lacks. Every skip is printed either way.
#   ctest-checked.sh <build dir> [ctest arguments...]
set -euo pipefail
build_dir=$1
shift
report="$(cd "$build_dir" && pwd)/Testing/junit.xml"
mkdir -p "$(dirname "$report")"
rm -f "$report"
ctest --test-dir "$build_dir" --output-junit "$report" "$@"
python3 "$(dirname "$0")/check-skips.py" "$report"
