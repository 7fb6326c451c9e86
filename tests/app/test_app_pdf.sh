#!/usr/bin/env bash
# A PDF sent straight to the printer application with ipptool prints
# through its Ghostscript filter: every page decodes, the records follow
# the printing rules, and each page equals Ghostscript's own 600 dpi
# rendering of the PDF page centred on the sheet, pixel for pixel (an A4
# page of 595 x 842 points prints at its size on PAPPL's A4 sheet).
#
#   test_app_pdf.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
check=$src/tests/cups/zzcups.py inspect=$ZA_BUILD/zovozezuv-inspect
za_work_begin pdf
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24230
za_add_printer zz
zz_make_pdf "$za_work/doc.pdf" 3

ipptool -tv -f "$za_work/doc.pdf" "$(za_uri zz)" print-job-and-wait.test >"$za_work/ipptool.txt" 2>&1 ||
    zz_fail "print-job-and-wait.test failed: $(grep -E 'FAIL|EXPECTED|GOT' "$za_work/ipptool.txt" | head -5)"
grep -q "job-state (enum) = completed" "$za_work/ipptool.txt" || zz_fail "the job did not complete: $(grep job-state "$za_work/ipptool.txt")"
out=$za_work/out/zz/doc.pdf.prn
[ -f "$out" ] || out=$(ls "$za_work"/out/zz/*.prn | head -1)
"$inspect" -o "$za_work/pages" --pbm "$out" >"$za_work/report.txt" 2>&1 ||
    zz_fail "the inspector rejects the stream: $(grep -E '^error' "$za_work/report.txt")"
got=$(python3 "$check" records "$za_work/report.txt" "$za_work/pages")
want=$(python3 "$check" expect 1 0 0 P1 P2 P3)
[ "$got" = "$want" ] || zz_fail "records are $got, expected $want"
echo "ok   records: $got"

# Ghostscript's own rendering at the page's size, centred on the sheet
# PAPPL gives an A4 job.
mkdir -p "$za_work/gs"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r600 \
    -sOutputFile="$za_work/gs/page-%04d.pbm" "$za_work/doc.pdf"
python3 "$src/tests/app/page_marks.py" place "$za_work/gs" "$za_work/sheets" 4960 7015
python3 "$check" same "$za_work/sheets" "$za_work/pages"
grep -q "Rendering with: gs " "$za_work/log/app.log" || zz_fail "the log does not show the Ghostscript command"
za_server_alive
echo "the PDF printed as Ghostscript renders it"
