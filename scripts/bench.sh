#!/usr/bin/env bash
# Builds, then times the JBIG coder against libjbig (alone on one thread,
# and the filter on 20 text pages against libjbig coding them one after
# the other), then the whole filter against the process-per-page path
# and against itself on one CPU, alone and on every CPU at once, then
# times jobs through a private cupsd with the filter and with a stand-in
# that only drains its raster: once on every core this shell may use,
# once on CPUs 0 and 1 only. Extra arguments go to the benchmark (--runs
# N, --long-pages N, --filter PATH; --runs and --filter go to the CUPS
# jobs too). Prints the figures and the goals; a missed goal is not a
# failure, a failed run or a differing stream is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh default >/dev/null

chain_args=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
    --runs | --filter) chain_args+=("${args[i]}" "${args[i + 1]:-}") ;;
    esac
done

status=0
./build/zovozezuv_bench_coder "${chain_args[@]}" || status=$?
echo
echo "== all usable cores"
./build/zovozezuv_bench_filter "$@" || status=$?
echo
echo "== all usable cores, jobs through CUPS"
bash bench/chain.sh build "${chain_args[@]}" || status=$?
echo
echo "== taskset -c 0,1"
taskset -c 0,1 ./build/zovozezuv_bench_filter "$@" || status=$?
echo
echo "== taskset -c 0,1, jobs through CUPS"
taskset -c 0,1 bash bench/chain.sh build "${chain_args[@]}" || status=$?
exit "$status"
