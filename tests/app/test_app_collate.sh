#!/usr/bin/env bash
# The same lp command prints the same sheets in the same order on both
# kinds of CUPS queue: a private cupsd with a queue of the PPD and the
# CUPS filter, and a "-m everywhere" queue pointing at the printer
# application, made as the README says (with -o collate-default=false:
# CUPS's IPP backend asks an IPP printer for collated copies whenever the
# job names no collation, the same request as for -o collate=true, while
# CUPS's own default, its PPD drivers' and the filter's is uncollated
# copies). Each lp (copies, collation, sides) goes to both queues; the
# pages of the two printer streams, decoded by zovozezuv-inspect and named
# by their content (pdftopdf scales the PPD queue's pages a little), must
# come in the same order, with the expected order for the command.
#
#   test_app_collate.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
check=$src/tests/cups/zzcups.py inspect=$ZA_BUILD/zovozezuv-inspect
za_work_begin collate
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24341
za_add_printer zz
# cupsd runs its filters as lp: its folders lie in the namespace's own
# /tmp, which lp reaches wherever the build tree is.
cupsd_dir=$(mktemp -d /tmp/zz-app-collate.XXXXXX)
chmod 0755 "$cupsd_dir"
rm -rf /tmp/marisdal
zz_make_serverbin "$cupsd_dir/serverbin" "$ZA_BUILD/zovozezuv"
zz_cupsd_start "$cupsd_dir" "$cupsd_dir/serverbin"
mkdir -p "$cupsd_dir/out"
chmod 0777 "$cupsd_dir/out"
out=$(lpadmin -p ppd -E -v "file://$cupsd_dir/out/ppd.prn" -P "$src/cups/zovozezuv.ppd" 2>&1) || true
lpstat -p ppd >/dev/null 2>&1 || zz_fail "lpadmin could not add the PPD queue: $out"
out=$(lpadmin -p app -E -v "$(za_uri zz)" -m everywhere -o collate-default=false 2>&1) || zz_fail "lpadmin -m everywhere failed: $out"
zz_make_pdf "$za_work/doc.pdf" 3
chmod 0644 "$za_work/doc.pdf"

# pages QUEUE STREAM: the stream's pages named by content (P1 for the
# document's first page...).
pages() {
    local dir=$za_work/pages-$1
    rm -rf "$dir"
    "$inspect" -o "$dir" --pbm "$2" >"$za_work/report-$1.txt" 2>&1 ||
        zz_fail "the inspector rejects the $1 queue's stream: $(grep -E '^error' "$za_work/report-$1.txt" | head -2)"
    python3 "$check" records --by-content "$za_work/report-$1.txt" "$dir" | sed 's/([^)]*)//g'
}

app_jobs=0
# name | lp options | expected pages
cases=(
    "lp -n 2|-n 2|P1 P1 P2 P2 P3 P3"
    "lp -n 2 -o collate=true|-n 2 -o collate=true|P1 P2 P3 P1 P2 P3"
    "lp -n 2 -o collate=false|-n 2 -o collate=false|P1 P1 P2 P2 P3 P3"
    "lp -n 2 -o sides=two-sided-long-edge|-n 2 -o sides=two-sided-long-edge|P1 P2 P1 P2 P3 B P3 B"
    "lp -n 2 -o sides=two-sided-long-edge -o collate=true|-n 2 -o sides=two-sided-long-edge -o collate=true|P1 P2 P3 B P1 P2 P3 B"
)
failures=0
for case in "${cases[@]}"; do
    IFS='|' read -r name options want <<<"$case"
    read -ra args <<<"$options"
    id=$(zz_submit ppd "$za_work/doc.pdf" "${args[@]}")
    state=$(zz_wait_job "$cupsd_dir" "$id" 120 completed aborted canceled processing-stopped)
    [ "$state" = completed ] || zz_fail "the PPD queue's job ended $state"
    ppd_pages=$(pages ppd "$cupsd_dir/out/ppd.prn")
    id=$(zz_submit app "$za_work/doc.pdf" "${args[@]}")
    state=$(zz_wait_job "$cupsd_dir" "$id" 120 completed aborted canceled processing-stopped)
    [ "$state" = completed ] || zz_fail "the app queue's job ended $state"
    app_jobs=$((app_jobs + 1))
    for i in $(seq 1 100); do
        grep -qE "\[Job $app_jobs\] (Completed|Canceled|Aborted)" "$za_work/log/app.log" && break
        sleep 0.1
    done
    stream=$(grep -l "jobId=$app_jobs\b" "$za_work"/out/zz/*.prn 2>/dev/null | head -1 || true)
    [ -n "$stream" ] || stream=$(ls -t "$za_work"/out/zz/*.prn | head -1)
    app_pages=$(pages app "$stream")
    rm -f "$za_work"/out/zz/*.prn
    if [ "$ppd_pages" = "$app_pages" ] && [ "$app_pages" = "$want" ]; then
        echo "ok   $name: $app_pages on both queues"
    else
        failures=$((failures + 1))
        echo "FAIL $name: the PPD queue printed $ppd_pages, the app queue $app_pages; expected $want"
    fi
done
za_server_alive
[ "$failures" -eq 0 ] || zz_fail "$failures of ${#cases[@]} commands differ"
echo "every command printed the same sheets on both queues"
