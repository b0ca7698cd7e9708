#!/usr/bin/env bash
# Builds the AddressSanitizer+UndefinedBehaviorSanitizer and the ThreadSanitizer configurations and
# runs the tests under them: every test under ASan/UBSan, the concurrency-labelled ones under TSan.
# Any sanitizer report makes the test fail (halt_on_error), so it fails this script.
set -euo pipefail
cd "$(dirname "$0")/.."
# Most black-box tests spend their time waiting on the service (see run-tests.sh).
jobs=$(( $(nproc) > 8 ? $(nproc) : 8 ))

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake --preset asan >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitizer

cmake --preset tsan >/dev/null
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L "unit|concurrency" -LE no-tsan
