#!/usr/bin/env bash
# Fuzzes with libFuzzer under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time (FUZZ_SECONDS, 60 by
# default, shared evenly by the targets), two targets one after the other:
#   fuzz_raster  the filter's raster input through its real page path;
#   fuzz_jbig    the JBIG coder against libjbig on generated bitmaps (any
#                difference in their bytes is a crash).
# FUZZ_TARGETS names the targets to run (both by default), e.g.
#   FUZZ_TARGETS=fuzz_jbig FUZZ_SECONDS=600 bash scripts/fuzz.sh
# Builds the targets with clang into build-fuzz/, writes the page path's
# seed corpus, runs each target's committed regression inputs
# (fuzz/regressions/ for the page path, fuzz/regressions-jbig/ for the
# coder), then fuzzes. Findings land in build-fuzz/artifacts/TARGET/.
# The last line of the output is the report, summed over the targets:
#   fuzz report: inputs tried N, crashes C, hangs H, leaks L
# and the exit status is non-zero when C, H or L is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
targets=(${FUZZ_TARGETS:-fuzz_raster fuzz_jbig})
dir=$root/build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

rm -rf "$dir/artifacts" "$dir/seeds"
mkdir -p "$dir/artifacts" "$dir/seeds"
"$dir/fuzz/make_corpus" "$dir/seeds"

# libcups sizes its line buffers from the header's bytes per line while it
# reads the header, before the filter can refuse the page: one calloc of up
# to 4 GiB, mapped but not touched. The limit on single allocations is set
# above that, the limit on memory in use stays at 2.5 GiB, and a failed
# allocation returns null to the caller as it does outside the sanitizers.
sanitizer_options=detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1
export ASAN_OPTIONS=$sanitizer_options
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

total_tried=0
total_crashes=0
total_hangs=0
total_leaks=0
total_failed=no

# fuzz_target NAME REGRESSIONS SECONDS [SEED_DIR]: runs NAME's regression
# inputs, then fuzzes it for SECONDS; adds its counts to the totals.
fuzz_target() {
    local name=$1 regressions=$2 target_seconds=$3 seeds=${4:-}
    local bin=$dir/fuzz/$name
    local artifacts=$dir/artifacts/$name
    local corpus=$dir/corpus-$name
    local log=$dir/$name
    [ "$name" = fuzz_raster ] && corpus=$dir/corpus  # the page path's corpus keeps its folder
    mkdir -p "$artifacts" "$corpus" "$regressions"
    local limits=(-timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=4096 -max_len=65536 "-artifact_prefix=$artifacts/")

    # Each regression input in a process of its own, so that one finding
    # doesn't hide the next. libFuzzer writes no artifact for an input it
    # was given as a file: its output tells what went wrong.
    local regression_runs=0 regression_crashes=0 regression_hangs=0 regression_leaks=0
    : >"$log.regressions.log"
    local input
    for input in "$regressions"/*; do
        [ -f "$input" ] || continue
        regression_runs=$((regression_runs + 1))
        if "$bin" "${limits[@]}" "$input" >"$log.regression.out" 2>&1; then
            cat "$log.regression.out" >>"$log.regressions.log"
            continue
        fi
        cat "$log.regression.out" >>"$log.regressions.log"
        if grep -q 'ERROR: libFuzzer: timeout' "$log.regression.out"; then
            regression_hangs=$((regression_hangs + 1))
        elif grep -q 'ERROR: LeakSanitizer' "$log.regression.out"; then
            regression_leaks=$((regression_leaks + 1))
        else
            regression_crashes=$((regression_crashes + 1))
        fi
        echo "fuzz: $name: regression input ${input#"$root"/} fails again:"
        grep -E '^(==[0-9]+==ERROR|SUMMARY:|fuzz_jbig:)' "$log.regression.out" | sed 's/^/  /' || true
    done
    rm -f "$log.regression.out"
    local regression_faults=$((regression_crashes + regression_hangs + regression_leaks))
    echo "fuzz: $name: $regression_runs regression inputs run, $regression_faults failed" \
        "(log: build-fuzz/$name.regressions.log)"

    local executed=0
    if [ "$regression_faults" -eq 0 ]; then
        echo "fuzz: $name: fuzzing for $target_seconds s (log: build-fuzz/$name.log)"
        # While fuzzing, a single allocation above 64 MiB fails: the
        # sanitizer's bookkeeping of larger blocks would make the run three
        # times slower. Pages of up to 64 MiB are still read and checked,
        # larger ones take the filter's out-of-memory path, and the
        # regression inputs keep the full-size paths (a 512 MiB page,
        # libcups' 4 GiB line buffer) under test.
        ASAN_OPTIONS=$sanitizer_options:max_allocation_size_mb=64 \
            "$bin" "${limits[@]}" -max_total_time="$target_seconds" -print_final_stats=1 \
            "$corpus" ${seeds:+"$seeds"} >"$log.log" 2>&1 || true
        executed=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log.log" | tail -n 1)
        if [ -z "$executed" ]; then
            # No final statistics: take the last progress line's count.
            executed=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log.log" | tail -n 1)
        fi
        if [ -z "$executed" ]; then
            total_failed=yes
            echo "fuzz: $name: libFuzzer ran no input; its output:"
            tail -n 20 "$log.log"
        fi
        executed=${executed:-0}
        grep -E '^#[0-9]+' "$log.log" | tail -n 1 || true
        grep -E '^(==[0-9]+==ERROR|SUMMARY:|fuzz_jbig:)' "$log.log" || true
    fi

    count() { find "$artifacts" -maxdepth 1 -type f \( "$@" \) | wc -l; }
    local crashes=$(($(count -name 'crash-*' -o -name 'oom-*') + regression_crashes))
    local hangs=$(($(count -name 'timeout-*') + regression_hangs))
    local leaks=$(($(count -name 'leak-*') + regression_leaks))
    local found=$((crashes + hangs + leaks))
    if [ "$found" -gt "$regression_faults" ]; then
        echo "fuzz: $name: findings (reproduce with: $bin FILE; minimize with: $bin -minimize_crash=1 -runs=100000 FILE):"
        find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'oom-*' -o -name 'timeout-*' -o -name 'leak-*' \) |
            sort | sed 's/^/  /'
    fi
    echo "fuzz: $name: inputs tried $((regression_runs + executed)), crashes $crashes, hangs $hangs, leaks $leaks"
    total_tried=$((total_tried + regression_runs + executed))
    total_crashes=$((total_crashes + crashes))
    total_hangs=$((total_hangs + hangs))
    total_leaks=$((total_leaks + leaks))
}

share=$((seconds / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1
for target in "${targets[@]}"; do
    case $target in
    fuzz_raster) fuzz_target fuzz_raster "$root/fuzz/regressions" "$share" "$dir/seeds" ;;
    fuzz_jbig) fuzz_target fuzz_jbig "$root/fuzz/regressions-jbig" "$share" ;;
    *)
        echo "fuzz: no target $target (fuzz_raster, fuzz_jbig)"
        total_failed=yes
        ;;
    esac
done
echo "fuzz report: inputs tried $total_tried, crashes $total_crashes, hangs $total_hangs, leaks $total_leaks"
[ $((total_crashes + total_hangs + total_leaks)) -eq 0 ] && [ "$total_failed" = no ]
