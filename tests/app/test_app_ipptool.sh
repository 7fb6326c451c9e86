#!/usr/bin/env bash
# CUPS's own ipptool tests against the printer application:
# get-printer-attributes, print-job, create-job and cancel-current-job
# must pass, and so must ipp-everywhere.test (run with -I, every test
# shown): its sample documents, which Debian does not ship, are made here
# under the names the test files give them (PDF, PostScript, JPEG and PWG
# raster at the printer's 600 dpi in its black_1 and sgray_8 types), with
# copies of the test files beside them. Any [FAIL] fails the test; the
# pass, fail and skip counts are printed and every skipped test is listed
# with the reason.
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

# make_everywhere_documents DIR: CUPS's test files and the sample
# documents they name, made small: two-page and one-page A4 and Letter
# documents, 4x6 photos in colour and gray.
make_everywhere_documents() {
    local dir=$1 t res name cs bits src out
    mkdir -p "$dir"
    cp /usr/share/cups/ipptool/*.test "$dir/"
    sample_ps "$dir/document-a4.ps" 595 842 2
    sample_ps "$dir/document-letter.ps" 612 792 2
    sample_ps "$za_work/onepage-a4.ps" 595 842 1
    sample_ps "$za_work/onepage-letter.ps" 612 792 1
    sample_ps "$za_work/photo-4x6.ps" 288 432 1
    cp "$dir/document-a4.ps" "$dir/document-letter.ps" "$za_work/"
    ps2pdf "$dir/document-a4.ps" "$dir/document-a4.pdf" && ps2pdf "$dir/document-letter.ps" "$dir/document-letter.pdf" ||
        zz_fail "ps2pdf could not make the sample PDFs"
    gs_make jpeg "$dir/color.jpg" "$za_work/photo-4x6.ps" -r100
    gs_make jpeggray "$dir/gray.jpg" "$za_work/photo-4x6.ps" -r100
    # ipptool reads every file a test names, even one of a test it skips:
    # the resolutions and types the printer does not list are empty
    # files, never sent.
    for res in 150 180 300 360 600 720; do
        for name in black-1 cmyk-8 sgray-8 srgb-8 srgb-16; do
            out=$dir/pwg-raster-samples-${res}dpi/$name
            mkdir -p "$out"
            for src in color.jpg-4x6 document-a4 document-letter gray.jpg-4x6 onepage-a4 onepage-letter; do
                : >"$out/$src-$name-${res}dpi.pwg"
            done
        done
    done
    # The printer's own: 600 dpi black_1 and sgray_8 (name, cupsColorSpace,
    # bits per colour).
    for t in black-1:3:1 sgray-8:18:8; do
        IFS=: read -r name cs bits <<<"$t"
        out=$dir/pwg-raster-samples-600dpi/$name
        for src in document-a4 document-letter onepage-a4 onepage-letter; do
            gs_make pwgraster "$out/$src-$name-600dpi.pwg" "$za_work/$src.ps" -r600 \
                -dcupsColorSpace="$cs" -dcupsBitsPerColor="$bits"
        done
        for src in color.jpg gray.jpg; do
            gs_make pwgraster "$out/$src-4x6-$name-600dpi.pwg" "$za_work/photo-4x6.ps" -r600 \
                -dcupsColorSpace="$cs" -dcupsBitsPerColor="$bits"
        done
    done
}

# sample_ps OUT WIDTH HEIGHT PAGES: a PostScript document of PAGES pages
# of WIDTH x HEIGHT points, each with its number, a blue and a gray square.
sample_ps() {
    {
        echo '%!PS-Adobe-3.0'
        echo "<< /PageSize [$2 $3] >> setpagedevice"
        echo "1 1 $4 {"
        echo "  /n exch def /Helvetica-Bold findfont 36 scalefont setfont"
        echo "  72 $(($3 - 100)) moveto (Page ) show n 4 string cvs show"
        echo "  0.2 0.4 0.8 setrgbcolor 36 72 100 100 rectfill 0.5 setgray 150 72 100 100 rectfill"
        echo "  showpage"
        echo "} for"
    } >"$1"
}

# gs_make DEVICE OUT IN OPTIONS...: Ghostscript renders IN to OUT.
gs_make() {
    local device=$1 out=$2 in=$3
    shift 3
    gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE="$device" "$@" -sOutputFile="$out" "$in" ||
        zz_fail "Ghostscript could not make $out"
}

# skip_reason NAME: why ipp-everywhere.test skips the test of that name
# on this printer.
skip_reason() {
    case $1 in
    *@\ 150dpi* | *@\ 180dpi* | *@\ 300dpi* | *@\ 360dpi* | *@\ 720dpi*)
        echo "the printer takes PWG raster at 600 dpi only" ;;
    *cmyk-8* | *srgb-8* | *srgb-16*) echo "the printer takes black_1 and sgray_8 PWG raster only" ;;
    *Print-URI* | *Send-URI* | "RFC 8011 section 4.2.4: Create-Job Operation")
        echo "PAPPL has no Print-URI or Send-URI (optional in IPP)" ;;
    *PostScript*) echo "the printer takes no PostScript (refused as document-format-not-supported)" ;;
    *JPEG\ on\ 4x6*Quality*) echo "the test file looks for a printer attribute print-quality, which no printer has" ;;
    *JPEG\ on\ 4x6*) echo "the printer has no 4x6 media" ;;
    *Standard\ Sheet*) echo "the printer prints no banner pages (no job-sheets)" ;;
    *2-Up*) echo "the printer has no number-up" ;;
    *Quality*) echo "the test file looks for a printer attribute print-quality, which no printer has" ;;
    *) echo "unexpected skip: see $ZA_BUILD/app-tests/ipp-everywhere.txt" ;;
    esac
}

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

# ipp-everywhere.test, every result shown (-I), with its documents.
suite=$za_work/everywhere
make_everywhere_documents "$suite"
status=0
ipptool -tI -f "$suite/document-a4.pdf" "$uri" "$suite/ipp-everywhere.test" >"$za_work/ipp-everywhere.txt" 2>&1 || status=$?
cp "$za_work/ipp-everywhere.txt" "$ZA_BUILD/app-tests/ipp-everywhere.txt"
pass=$(grep -c '\[PASS\]' "$za_work/ipp-everywhere.txt" || true)
fail=$(grep -c '\[FAIL\]' "$za_work/ipp-everywhere.txt" || true)
skip=$(grep -c '\[SKIP\]' "$za_work/ipp-everywhere.txt" || true)
echo "ipp-everywhere.test: $pass passed, $fail failed, $skip skipped"
if [ "$fail" -gt 0 ]; then
    failures=$((failures + 1))
    grep -A6 '\[FAIL\]' "$za_work/ipp-everywhere.txt" | grep -E 'FAIL|EXPECTED|GOT|status' | sed 's/^/    /'
elif [ "$pass" -eq 0 ] || [ "$status" -ne 0 ]; then
    failures=$((failures + 1))
    echo "FAIL ipp-everywhere.test did not run through (ipptool status $status):"
    grep -vE '\[(PASS|SKIP)\]' "$za_work/ipp-everywhere.txt" | head -8 | sed 's/^/    /'
fi
echo "skipped, and why:"
grep '\[SKIP\]' "$za_work/ipp-everywhere.txt" | sed 's/ *\[SKIP\]$//; s/^ *//' | while read -r name; do
    echo "$(skip_reason "$name")|$name"
done >"$za_work/skipped.txt"
cut -d'|' -f1 "$za_work/skipped.txt" | sort | uniq -c | sed 's/^/    /'
grep '^unexpected' "$za_work/skipped.txt" | cut -d'|' -f2 | sed 's/^/        /' || true
za_server_alive
[ "$failures" -eq 0 ] || zz_fail "$failures ipptool test files failed"
echo "all five ipptool test files passed"
