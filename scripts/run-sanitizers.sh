#!/usr/bin/env bash
# Builds the AddressSanitizer+UndefinedBehaviorSanitizer and the ThreadSanitizer configurations and
# runs the tests under them: every test under ASan/UBSan, then the fuzz targets (each for its whole
# budget, VMLEDGER_FUZZ_SECONDS) as a step of their own, then the concurrency-labelled and unit
# tests under TSan. Any sanitizer report makes the test fail (halt_on_error), so it fails this
# script, and so does a test skipped on a machine that has what it needs (scripts/check-skips.py).
# Each step's time goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-jobs.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  echo "step ${name}: $(( SECONDS - started )) s" >&2
}

step "asan build" bash -c 'cmake --preset asan >/dev/null && cmake --build build-asan'
step "asan tests" bash scripts/ctest-checked.sh build-asan --output-on-failure -j "$(test_jobs)" -LE "no-sanitizer|fuzz"
step "fuzz" bash scripts/ctest-checked.sh build-asan --output-on-failure -j "$(fuzz_jobs)" -L fuzz

step "tsan build" bash -c 'cmake --preset tsan >/dev/null && cmake --build build-tsan'
step "tsan tests" bash scripts/ctest-checked.sh build-tsan --output-on-failure -j "$(test_jobs)" -L "unit|concurrency" -LE no-tsan
