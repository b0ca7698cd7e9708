#!/usr/bin/env bash
# Runs every test of a build directory through ctest; ctest's summary closes the output.
set -euo pipefail
build_dir=${1:-build}
# Most black-box tests spend their time waiting on the service, so run more at once than there are
# processors on small machines.
jobs=$(( $(nproc) > 8 ? $(nproc) : 8 ))
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
