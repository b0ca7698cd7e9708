#!/usr/bin/env bash
# Runs every test of a build directory through ctest, then checks that each skip was one this
# machine allows (scripts/check-skips.py); the skips close the output.
# Fuzz tests (present in clang builds only) are left to run-sanitizers.sh, which runs them as a
# step of their own so their busy processors do not slow the tests that measure time.
set -euo pipefail
build_dir=${1:-build}
source "$(dirname "$0")/test-jobs.sh"
bash "$(dirname "$0")/ctest-checked.sh" "$build_dir" --output-on-failure -j "$(test_jobs)" -LE fuzz
