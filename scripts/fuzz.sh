#!/usr/bin/env bash
# Fuzzes the filter's raster input with libFuzzer under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer, for a bounded time
# (FUZZ_SECONDS, 60 by default). Builds the target with clang into
# build-fuzz/, writes the seed corpus, runs the committed regression inputs
# of fuzz/regressions/, then fuzzes. Findings land in build-fuzz/artifacts/.
# The last line of the output is the report:
#   fuzz report: inputs tried N, crashes C, hangs H, leaks L
# and the exit status is non-zero when C, H or L is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
dir=$root/build-fuzz
bin=$dir/fuzz/fuzz_raster
artifacts=$dir/artifacts
seeds=$dir/seeds
corpus=$dir/corpus
regressions=$root/fuzz/regressions

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

rm -rf "$artifacts" "$seeds"
mkdir -p "$artifacts" "$seeds" "$corpus" "$regressions"
"$dir/fuzz/make_corpus" "$seeds"

# libcups sizes its line buffers from the header's bytes per line while it
# reads the header, before the filter can refuse the page: one calloc of up
# to 4 GiB, mapped but not touched. The limit on single allocations is set
# above that, the limit on memory in use stays at 2.5 GiB, and a failed
# allocation returns null to the caller as it does outside the sanitizers.
sanitizer_options=detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1
export ASAN_OPTIONS=$sanitizer_options
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limits=(-timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=4096 -max_len=65536 "-artifact_prefix=$artifacts/")

# Each regression input in a process of its own, so that one finding
# doesn't hide the next. libFuzzer writes no artifact for an input it was
# given as a file: its output tells what went wrong.
regression_runs=0
regression_crashes=0
regression_hangs=0
regression_leaks=0
: >"$dir/regressions.log"
for input in "$regressions"/*; do
  [ -f "$input" ] || continue
  regression_runs=$((regression_runs + 1))
  if "$bin" "${limits[@]}" "$input" >"$dir/regression.out" 2>&1; then
    cat "$dir/regression.out" >>"$dir/regressions.log"
    continue
  fi
  cat "$dir/regression.out" >>"$dir/regressions.log"
  if grep -q 'ERROR: libFuzzer: timeout' "$dir/regression.out"; then
    regression_hangs=$((regression_hangs + 1))
  elif grep -q 'ERROR: LeakSanitizer' "$dir/regression.out"; then
    regression_leaks=$((regression_leaks + 1))
  else
    regression_crashes=$((regression_crashes + 1))
  fi
  echo "fuzz: regression input ${input#"$root"/} fails again:"
  grep -E '^(==[0-9]+==ERROR|SUMMARY:)' "$dir/regression.out" | sed 's/^/  /' || true
done
rm -f "$dir/regression.out"
regression_faults=$((regression_crashes + regression_hangs + regression_leaks))
echo "fuzz: $regression_runs regression inputs run, $regression_faults failed (log: build-fuzz/regressions.log)"

executed=0
fuzzed=yes
if [ "$regression_faults" -eq 0 ]; then
  echo "fuzz: fuzzing for $seconds s (log: build-fuzz/fuzz.log)"
  # While fuzzing, a single allocation above 64 MiB fails: the sanitizer's
  # bookkeeping of larger blocks would make the run three times slower. Pages of up to 64 MiB are still read and checked,
  # larger ones take the filter's out-of-memory path, and the regression
  # inputs keep the full-size paths (a 512 MiB page, libcups' 4 GiB line
  # buffer) under test.
  ASAN_OPTIONS=$sanitizer_options:max_allocation_size_mb=64 \
    "$bin" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$corpus" "$seeds" >"$dir/fuzz.log" 2>&1 || true
  executed=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$dir/fuzz.log" | tail -n 1)
  if [ -z "$executed" ]; then
    # No final statistics: take the last progress line's count.
    executed=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$dir/fuzz.log" | tail -n 1)
  fi
  if [ -z "$executed" ]; then
    fuzzed=no
    echo "fuzz: libFuzzer ran no input; its output:"
    tail -n 20 "$dir/fuzz.log"
  fi
  executed=${executed:-0}
  grep -E '^#[0-9]+' "$dir/fuzz.log" | tail -n 1 || true
  grep -E '^(==[0-9]+==ERROR|SUMMARY:)' "$dir/fuzz.log" || true
fi

count() { find "$artifacts" -maxdepth 1 -type f \( "$@" \) | wc -l; }
crashes=$(($(count -name 'crash-*' -o -name 'oom-*') + regression_crashes))
hangs=$(($(count -name 'timeout-*') + regression_hangs))
leaks=$(($(count -name 'leak-*') + regression_leaks))
found=$((crashes + hangs + leaks))
if [ "$found" -gt "$regression_faults" ]; then
  echo "fuzz: findings (reproduce with: $bin FILE; minimize with: $bin -minimize_crash=1 -runs=100000 FILE):"
  find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'oom-*' -o -name 'timeout-*' -o -name 'leak-*' \) |
    sort | sed 's/^/  /'
fi
echo "fuzz report: inputs tried $((regression_runs + executed)), crashes $crashes, hangs $hangs, leaks $leaks"
[ "$found" -eq 0 ] && [ "$fuzzed" = yes ]
