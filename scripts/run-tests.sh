#!/usr/bin/env bash
# Runs every test of a build directory through ctest; ctest's summary closes the output.
set -euo pipefail
build_dir=${1:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
