#!/usr/bin/env bash
# CUPS's own ipptool tests against the printer application:
# get-printer-attributes, print-job, create-job and cancel-current-job
# must pass; ipp-everywhere.test runs with -I (its sample documents are
# not in Debian) and its pass, fail and skip counts are printed.
#
#   test_app_ipptool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
pages_tool=$ZA_BUILD/zovozezuv_app_pages
za_work_begin ipptool
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24240
za_add_printer zz
uri=$(za_uri zz)
"$pages_tool" iso_a4_210x297mm 1,2 "$za_work/doc.pwg" 1 "$za_work/unused.ras" >/dev/null
"$pages_tool" iso_a4_210x297mm "$(seq -s, 1 40)" "$za_work/long.pwg" 1 "$za_work/unused.ras" >/dev/null

failures=0
run() {  # run NAME IPPTOOL-ARGS...: one CUPS test file that must pass
    local name=$1
    shift
    if ipptool -t "$@" >"$za_work/$name.txt" 2>&1; then
        echo "ok   $name: $(grep -c '\[PASS\]' "$za_work/$name.txt") passed"
    else
        failures=$((failures + 1))
        echo "FAIL $name:"
        grep -E 'FAIL|EXPECTED|GOT' "$za_work/$name.txt" | head -8 | sed 's/^/    /'
    fi
}
run get-printer-attributes "$uri" get-printer-attributes.test
run print-job -f "$za_work/doc.pwg" "$uri" print-job.test
run create-job -f "$za_work/doc.pwg" "$uri" create-job.test

# A job to cancel: 40 pages sent in the background.
ipptool -t -f "$za_work/long.pwg" "$uri" print-job.test >"$za_work/long-job.txt" 2>&1 &
sender=$!
# It is the third job: wait until PAPPL reads its second page.
for i in $(seq 1 300); do
    grep -q "\[Job 3\] Page 2 raster data" "$za_work/log/app.log" && break
    sleep 0.02
done
run cancel-current-job "$uri" cancel-current-job.test
wait "$sender" || true
za_server_alive

# ipp-everywhere.test, every result shown (-I).
ipptool -tI -f "$za_work/doc.pwg" "$uri" ipp-everywhere.test >"$za_work/ipp-everywhere.txt" 2>&1 || true
pass=$(grep -c '\[PASS\]' "$za_work/ipp-everywhere.txt" || true)
fail=$(grep -c '\[FAIL\]' "$za_work/ipp-everywhere.txt" || true)
skip=$(grep -c '\[SKIP\]' "$za_work/ipp-everywhere.txt" || true)
echo "ipp-everywhere.test: $pass passed, $fail failed, $skip skipped"
grep '\[FAIL\]' "$za_work/ipp-everywhere.txt" | sed 's/^/    /' || true
cp "$za_work/ipp-everywhere.txt" "$ZA_BUILD/app-tests/ipp-everywhere.txt"
za_server_alive
[ "$failures" -eq 0 ] || zz_fail "$failures ipptool test files failed"
echo "all four ipptool test files passed"
