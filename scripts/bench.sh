#!/usr/bin/env bash
# Builds, then times the whole filter against the process-per-page path
# and against itself on one CPU: once on every core this shell may use,
# once on CPUs 0 and 1 only. Extra arguments go to the benchmark
# (--runs N, --long-pages N). Prints the figures and the goals; a missed
# goal is not a failure, a failed run or a differing stream is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh default >/dev/null

status=0
echo "== all usable cores"
./build/zovozezuv_bench_filter "$@" || status=$?
echo
echo "== taskset -c 0,1"
taskset -c 0,1 ./build/zovozezuv_bench_filter "$@" || status=$?
exit "$status"
