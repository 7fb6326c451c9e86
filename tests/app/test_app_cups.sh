#!/usr/bin/env bash
# CUPS as a driverless client of the printer application: a private cupsd
# with a queue made by "lpadmin -m everywhere" pointing at the app (its
# PPD names plain sizes with a default), and
# "lp -n 2 -o sides=two-sided-long-edge" of a 3-page PDF. The app lists
# application/pdf, so CUPS sends the PDF as it is with copies 2 and
# collated copies (IPP's default), and the app renders it; its file://
# output must pass the inspector, every page must decode, and the records
# must follow the printing rules: two full copies, each padded to a whole
# sheet. A 6-page PDF is then timed from lp to the end of the app's stream.
#
#   test_app_cups.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
check=$src/tests/cups/zzcups.py inspect=$ZA_BUILD/zovozezuv-inspect
za_work_begin cups
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24220
za_add_printer zz
# cupsd runs its filters as lp: its folders lie in the namespace's own
# /tmp, which lp reaches wherever the build tree is (a clone in /root).
cupsd_dir=$(mktemp -d /tmp/zz-app-cupsd.XXXXXX)
chmod 0755 "$cupsd_dir"
zz_cupsd_start "$cupsd_dir" "$zz_system_serverbin"
out=$(lpadmin -p app -E -v "$(za_uri zz)" -m everywhere 2>&1) || zz_fail "lpadmin -m everywhere failed: $out"
for i in $(seq 1 50); do [ -s "$cupsd_dir/etc/ppd/app.ppd" ] && break; sleep 0.1; done
cp "$cupsd_dir/etc/ppd/app.ppd" "$za_work/app.ppd" || zz_fail "cupsd wrote no PPD for the queue"
# The queue's description as CUPS made it from the app's attributes:
# plain size names with the printer's margins, A4 the default, borderless
# sizes beside them; the maker named. (Debian 12's libcups names every
# such model "Printer": its make-and-model cleanup removes every space,
# then finds no model after the maker.)
ppd_line() { sed -n "s/^\*$1: *//p" "$za_work/app.ppd" | tr -d '"' | head -1; }
[ "$(ppd_line DefaultPageSize)" = A4 ] || zz_fail "the queue's default size is '$(ppd_line DefaultPageSize)', not A4"
for size in A4 Letter Legal A5 B5 Executive; do
    grep -q "^\*PageSize $size:" "$za_work/app.ppd" || zz_fail "the queue has no plain $size size"
    grep -q "^\*PageSize $size.Borderless:" "$za_work/app.ppd" || zz_fail "the queue has no borderless $size size"
done
read -r left bottom _ <<<"$(sed -n 's/^\*ImageableArea A4: "\(.*\)"/\1/p' "$za_work/app.ppd")"
python3 -c "import sys; sys.exit(0 if 11 < float('$left') < 13 and 11 < float('$bottom') < 13 else 1)" ||
    zz_fail "A4's imageable area starts at $left $bottom, not at the 12 pt margins"
[ "$(ppd_line Manufacturer)" = Zovozezuv ] || zz_fail "the queue's maker is '$(ppd_line Manufacturer)'"
echo "ok   the queue: default A4, plain and borderless sizes, 12 pt margins, maker $(ppd_line Manufacturer), model '$(ppd_line ModelName)'"
zz_make_pdf "$za_work/doc.pdf" 3
zz_make_pdf "$za_work/doc6.pdf" 6
chmod 0644 "$za_work"/*.pdf

# app_job_done N SECONDS: waits until the app's N-th job has ended and
# prints how, as its log says (Completed, Canceled or Aborted).
app_job_done() {
    local i
    for i in $(seq 1 $(($2 * 20))); do
        if grep -qE "\[Job $1\] (Completed|Canceled|Aborted)" "$za_work/log/app.log"; then
            grep -oE "\[Job $1\] (Completed|Canceled|Aborted)" "$za_work/log/app.log" | head -1 | cut -d' ' -f3
            return 0
        fi
        sleep 0.05
    done
    zz_fail "the app's job $1 did not end within $2 s; cupsd's log: $(tail -5 "$cupsd_dir/log/error_log")"
}

id=$(zz_submit app "$za_work/doc.pdf" -n 2 -o sides=two-sided-long-edge)
state=$(zz_wait_job "$cupsd_dir" "$id" 120 completed aborted canceled processing-stopped)
[ "$state" = completed ] || zz_fail "CUPS's job ended $state: $(zz_job_log "$cupsd_dir" "$id" | grep '^E' | tail -5)"
[ "$(app_job_done 1 60)" = Completed ] || zz_fail "the app's job did not complete"
stream=$(ls "$za_work"/out/zz/*.prn | head -1)
"$inspect" -o "$za_work/pages" --pbm "$stream" >"$za_work/report.txt" 2>&1 ||
    zz_fail "the inspector rejects the stream: $(grep -E '^error' "$za_work/report.txt")"
plan=$(sed -n 's/.*\[Job 1\] Printer stream: .* copies=\([0-9]*\) collate=\([01]\) duplex=\([01]\)\./\1 \2 \3/p' "$za_work/log/app.log")
received=$(grep -c "\[Job 1\] PDF page [0-9]* rendered" "$za_work/log/app.log" || true)
echo "the app rendered $received PDF pages; its plan (copies collate duplex): $plan"
echo "job record: $(grep '^job params' "$za_work/report.txt")"
read -r copies collate duplex <<<"$plan"
[ "$duplex" = 1 ] || zz_fail "the app did not print two-sided"
[ "$copies" = 2 ] || zz_fail "the app made $copies copies, not 2"
[ "$received" = 3 ] || zz_fail "the app rendered $received pages, not the document's 3"
# CUPS's pdftopdf scales the pages a little, off the bar column that
# zzcups.py reads: pages are named by which decoded page they equal
# (P1 for the first distinct page...), B for white.
got=$(python3 "$check" records --by-content "$za_work/report.txt" "$za_work/pages")
want=$(python3 "$check" expect "$copies" "$collate" 1 $([ "$collate" = 1 ] && echo P1 P2 P3 B P1 P2 P3 B || echo P1 P2 P3))
[ "$got" = "$want" ] || zz_fail "records are $got, expected $want"
echo "ok   lp -n 2 -o sides=two-sided-long-edge: $got"

# Timing: a 6-page PDF from lp to the end of the app's stream.
start=$(date +%s.%N)
id=$(zz_submit app "$za_work/doc6.pdf")
[ "$(app_job_done 2 120)" = Completed ] || zz_fail "the 6-page job did not complete"
end=$(date +%s.%N)
zz_wait_job "$cupsd_dir" "$id" 60 completed >/dev/null
echo "a 6-page PDF through CUPS and the app: $(python3 -c "print(f'{$end - $start:.2f}')") s from lp to the completed stream"
za_server_alive
