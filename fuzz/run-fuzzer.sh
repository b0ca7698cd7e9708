#!/usr/bin/env bash
# run-fuzzer.sh BINARY SEEDS WORKDIR SECONDS [ARG ...]: fuzzes from the seed corpus for a bounded
# time. Further arguments are passed on: libFuzzer flags, or more seed directories.
# New inputs go to WORKDIR, never into the source tree. libFuzzer exits non-zero on a crash,
# a leak, a sanitizer report or a time-out of one input, and so does this script.
set -euo pipefail
binary=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work"
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work" "$seeds" "$@"
