#!/usr/bin/env bash
# Documents the printer application can't print, and a job cancelled
# while it prints: each job ends aborted or canceled with its reason, the
# server keeps running, nothing but a well-formed stream is written, and
# the next job prints.
#
#   test_app_bad_input.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
inspect=$ZA_BUILD/zovozezuv-inspect pages_tool=$ZA_BUILD/zovozezuv_app_pages
za_work_begin bad-input
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24250
za_add_printer zz
docs=$za_work/docs
mkdir -p "$docs"

# A PWG raster whose first page header is garbage.
{ printf 'RaS2'; head -c 1796 /dev/urandom; head -c 4096 /dev/zero; } >"$docs/garbage.pwg"
# A two-page raster cut off inside its second page.
"$pages_tool" iso_a4_210x297mm 1,2 "$docs/whole.pwg" 1 "$docs/unused.ras" >/dev/null
head -c $(($(stat -c %s "$docs/whole.pwg") - 9000)) "$docs/whole.pwg" >"$docs/cut.pwg"
# The same cut inside its first page, past the page header.
head -c 4000 "$docs/whole.pwg" >"$docs/cut-first.pwg"
# A PDF that is no PDF past its first line.
{ echo '%PDF-1.7'; head -c 20000 /dev/urandom | base64; } >"$docs/broken.pdf"
# Images whose headers claim more pixels than there are: a JPEG of
# 65500 x 65500 (its header can't say more) and a PNG of 100000 x 100000.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeggray -r72 -g16x16 -sOutputFile="$docs/small.jpg" -c showpage
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r72 -g16x16 -sOutputFile="$docs/small.png" -c showpage
python3 - "$docs" <<'PY'
import struct, sys, zlib
d = sys.argv[1]
jpg = bytearray(open(f"{d}/small.jpg", "rb").read())
i = 2
while jpg[i] == 0xFF and jpg[i + 1] not in (0xC0, 0xC1, 0xC2):
    i += 2 + struct.unpack(">H", jpg[i + 2:i + 4])[0]
jpg[i + 5:i + 9] = struct.pack(">HH", 65500, 65500)
open(f"{d}/huge.jpg", "wb").write(jpg)
png = bytearray(open(f"{d}/small.png", "rb").read())
png[16:24] = struct.pack(">II", 100000, 100000)
png[29:33] = struct.pack(">I", zlib.crc32(bytes(png[12:29])))
open(f"{d}/huge.png", "wb").write(png)
PY

# send FILE NAME: Print-Job of FILE as job NAME, one copy, one-sided, A4,
# and the wait until the job has ended; ipptool's output goes to
# ipptool-NAME.txt, its status is the status.
send() {
    ipptool -tv -d copies=1 -d sides=one-sided -d mdh=separate-documents-collated-copies \
        -d media=iso_a4_210x297mm -d source=auto -d jobname="$2" -f "$1" "$(za_uri zz)" \
        "$za_lib_dir/print-job-choices.test" >"$za_work/ipptool-$2.txt" 2>&1
}

# submit FILE NAME: sends FILE as job NAME, whose id is then $next_id.
next_id=0
submit() {
    next_id=$((next_id + 1))
    send "$1" "$2" || true
}

failures=0
report() {  # report NAME STATE MESSAGE PROBLEM...
    local name=$1 state=$2 message=$3
    shift 3
    if [ $# -eq 0 ]; then
        echo "ok   $name: $state, '$message'"
    else
        failures=$((failures + 1))
        echo "FAIL $name: $state, '$message'"
        printf '    %s\n' "$@"
    fi
}

# name | file | job state | what the job-state-reasons must hold | page records written
cases=(
    # PAPPL reads the raster as it arrives and says only aborted-by-system.
    "garbage PWG raster|garbage.pwg|aborted|aborted-by-system|none"
    # PAPPL 1.3.1 would take a raster that ends inside a page as complete;
    # the driver sees the page's last lines missing and stops the job: the
    # pages before the cut print, the cut one does not.
    "PWG raster cut inside page 2|cut.pwg|aborted|document-format-error|1"
    "PWG raster cut inside page 1|cut-first.pwg|aborted|document-format-error|none"
    "broken PDF|broken.pdf|aborted|document-format-error|none"
    "JPEG of 65500 x 65500|huge.jpg|aborted|document-unprintable-error|none"
    "PNG of 100000 x 100000|huge.png|aborted|document-unprintable-error|none"
    # The app reads PNG itself (see printer_app/png_filter.h): a good one prints.
    "PNG of 16 x 16|small.png|completed|job-completed-successfully|1"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name file want_state want_reason want_out <<<"$c"
    job=bad-$((next_id + 1))
    submit "$docs/$file" "$job"
    id=$next_id
    state=$(za_wait_job zz "$id" 60)
    message=$(za_job_attr zz "$id" job-state-message)
    reasons=$(za_job_attr zz "$id" job-state-reasons)
    out=$za_work/out/zz/$job.prn
    problems=()
    [ "$state" = "$want_state" ] || problems+=("the job ended $state, not $want_state")
    grep -q "$want_reason" <<<"$reasons" || problems+=("job-state-reasons '$reasons' lack $want_reason")
    if [ "$want_out" = none ]; then
        [ ! -s "$out" ] || problems+=("$(stat -c %s "$out") bytes were written")
    else
        "$inspect" "$out" >"$za_work/report-$job.txt" 2>&1 || problems+=("the inspector rejects the stream")
        records=$(grep -c '^record ' "$za_work/report-$job.txt" || true)
        [ "$records" = "$want_out" ] || problems+=("$records records, not $want_out")
    fi
    za_server_alive
    report "$name" "$state ($reasons)" "$message" "${problems[@]}"
done
for page in 1 2; do
    grep -q "The document ended inside page $page (" "$za_work/log/app.log" ||
        report "cut raster message" "-" "-" "no 'The document ended inside page $page' in the log"
done
grep -q "The PDF document could not be rendered" "$za_work/log/app.log" ||
    report "broken PDF message" "-" "-" "no 'The PDF document could not be rendered' in the log"

# Cancel-Job while a 40-page job prints: the stream ends at the page in
# hand, well formed, with the last-page flag on its last record.
"$pages_tool" iso_a4_210x297mm "$(seq -s, 1 40)" "$docs/long.pwg" 1 "$docs/unused.ras" >/dev/null
job=bad-cancel
next_id=$((next_id + 1)) cancel_id=$next_id
send "$docs/long.pwg" "$job" &
sender=$!
for i in $(seq 1 300); do
    grep -q "\[Job $cancel_id\] Page 3 raster data" "$za_work/log/app.log" && break
    sleep 0.02
done
ipptool -tv "$(za_uri zz)" cancel-current-job.test >"$za_work/ipptool-cancel.txt" 2>&1 ||
    report "Cancel-Job" "-" "-" "cancel-current-job.test failed: $(grep -E 'FAIL|GOT' "$za_work/ipptool-cancel.txt" | head -3)"
wait "$sender" || true
state=$(za_wait_job zz "$cancel_id" 60)
message=$(za_job_attr zz "$cancel_id" job-state-message)
out=$za_work/out/zz/$job.prn
problems=()
[ "$state" = canceled ] || problems+=("the job ended $state")
if "$inspect" "$out" >"$za_work/cancel-report.txt" 2>&1; then
    records=$(grep -c '^record ' "$za_work/cancel-report.txt" || true)
    last=$(grep '^record ' "$za_work/cancel-report.txt" | tail -1)
    [ "$records" -ge 1 ] && [ "$records" -lt 40 ] || problems+=("$records records of 40 pages")
    grep -q "lastpage 1" <<<"$last" || problems+=("the last record has no last-page flag: $last")
    [ "$(grep -c 'lastpage 1' "$za_work/cancel-report.txt")" -eq 1 ] || problems+=("more than one record has the last-page flag")
else
    problems+=("the inspector rejects the stream: $(grep -E '^error' "$za_work/cancel-report.txt")")
fi
grep -q "\[Job $cancel_id\] .*Cancelled; the printer stream ends" "$za_work/log/app.log" || problems+=("the log does not say how the stream ended")
za_server_alive
report "Cancel-Job during page 3 of 40" "$state, ${records:-?} records" "$message" "${problems[@]}"

# And the next job prints.
submit "$docs/whole.pwg" good
id=$next_id
state=$(za_wait_job zz "$id" 60)
problems=()
[ "$state" = completed ] || problems+=("the job ended $state")
"$inspect" "$za_work/out/zz/good.prn" >/dev/null 2>&1 || problems+=("the inspector rejects the stream")
report "a good job after them" "$state" "$(za_job_attr zz "$id" job-state-message)" "${problems[@]}"

[ "$failures" -eq 0 ] || zz_fail "$failures checks failed"
echo "every bad job ended cleanly and the next job printed"
