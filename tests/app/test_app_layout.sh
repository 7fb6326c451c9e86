#!/usr/bin/env bash
# Which pages print, where, and how many the job reports, through the
# real server: job-impressions-completed follows the page records sent
# (PDF and PWG raster, copies included); page-ranges select the right
# pages of a PDF and of a PWG raster document; each print-scaling value
# and each orientation-requested value places a PDF page whose size
# differs from the sheet (and PNG and JPEG images of it) as the app's man
# page says, measured on the decoded pages of the printer stream
# (zovozezuv-inspect is the oracle).
#
#   test_app_layout.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
check=$src/tests/cups/zzcups.py marks=$src/tests/app/page_marks.py inspect=$ZA_BUILD/zovozezuv-inspect
za_work_begin layout
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24340
za_add_printer zz
docs=$za_work/docs
mkdir -p "$docs"
zz_make_pdf "$docs/doc5.pdf" 5
"$ZA_BUILD/zovozezuv_app_pages" iso_a4_210x297mm 1,2,3 "$docs/doc3.pwg" 1 "$docs/unused.ras" >/dev/null

# Two test pages of their own sizes: a square of 300 x 300 points and a
# landscape page of 1200 x 600. Each has a frame 6 points wide at its
# edge, a square of 144 points at its centre and a square mark of 48
# points 20 points in from its top left corner.
{
    echo '%!PS'
    for size in "300 300" "1200 600"; do
        read -r w h <<<"$size"
        echo "<< /PageSize [$w $h] >> setpagedevice"
        echo "0 0 $w 6 rectfill 0 $((h - 6)) $w 6 rectfill 0 0 6 $h rectfill $((w - 6)) 0 6 $h rectfill"
        echo "$((w / 2 - 72)) $((h / 2 - 72)) 144 144 rectfill"
        echo "20 $((h - 68)) 48 48 rectfill"
        echo 'showpage'
    done
} >"$docs/shapes.ps"
ps2pdf "$docs/shapes.ps" "$docs/shapes.pdf"
# The square page as 72 ppi images, 300 pixels a side: PAPPL's image
# path places them as the PDF filter places the page.
gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -dFirstPage=1 -dLastPage=1 -sDEVICE=pnggray -sOutputFile="$docs/square.png" "$docs/shapes.pdf"
gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -dFirstPage=1 -dLastPage=1 -sDEVICE=jpeggray -sOutputFile="$docs/square.jpg" "$docs/shapes.pdf"
gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -dFirstPage=2 -dLastPage=2 -sDEVICE=jpeggray -sOutputFile="$docs/landscape.jpg" "$docs/shapes.pdf"

failures=0 n=0
# send FILE FORMAT COPIES MDH SIDES RANGES SCALING ORIENT: one job, to
# its end; sets $out (its stream), $state, $impressions, $job_impressions.
send() {
    n=$((n + 1))
    ipptool -tv -d filetype="$2" -d copies="$3" -d mdh="$4" -d sides="$5" -d ranges="$6" -d scaling="$7" \
        -d orient="$8" -d jobname="job-$n" -f "$1" "$(za_uri zz)" "$za_lib_dir/print-job-layout.test" \
        >"$za_work/ipptool-$n.txt" 2>&1 || true
    state=$(sed -n 's/^ *job-state (enum) = //p' "$za_work/ipptool-$n.txt" | tail -1)
    impressions=$(sed -n 's/^ *job-impressions-completed (integer) = //p' "$za_work/ipptool-$n.txt" | tail -1)
    job_impressions=$(sed -n 's/^ *job-impressions (integer) = //p' "$za_work/ipptool-$n.txt" | tail -1)
    out=$za_work/out/zz/job-$n.prn
}

# decode: the stream of the last job, its pages as PBM files in
# $za_work/pages-$n; prints the record list (names by bar count).
decode() {
    rm -rf "$za_work/pages-$n"
    "$inspect" -o "$za_work/pages-$n" --pbm "$out" >"$za_work/report-$n.txt" 2>&1 ||
        { echo "the inspector rejects the stream: $(grep -E '^error' "$za_work/report-$n.txt" | head -2)"; return 0; }
    python3 "$check" records "$za_work/report-$n.txt" "$za_work/pages-$n"
}

result() {  # NAME PROBLEM...: one line per case
    local name=$1
    shift
    if [ $# -eq 0 ]; then
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name: $*"
    fi
}

c=separate-documents-collated-copies u=separate-documents-uncollated-copies
all=1-1000000

# Page counts and page-ranges: file | format | copies | mdh | sides |
# ranges | expected records (pages named by their bars) | impressions
count_cases=(
    "5-page PDF|doc5.pdf|application/pdf|1|$c|one-sided|$all|P1 P2 P3 P4 P5|5"
    "5-page PDF, page-ranges 2-3|doc5.pdf|application/pdf|1|$c|one-sided|2-3|P2 P3|2"
    "5-page PDF, page-ranges 2-3, 2 collated copies|doc5.pdf|application/pdf|2|$c|one-sided|2-3|P2 P3 P2 P3|4"
    "5-page PDF, page-ranges 4-9, 2 uncollated duplex|doc5.pdf|application/pdf|2|$u|two-sided-long-edge|4-9|P4 P5 P4 P5|4"
    "3-page PWG raster|doc3.pwg|image/pwg-raster|1|$c|one-sided|$all|P1 P2 P3|3"
    "3-page PWG raster, page-ranges 2-3|doc3.pwg|image/pwg-raster|1|$c|one-sided|2-3|P2 P3|2"
    "3-page PWG raster duplex, page-ranges 3-3|doc3.pwg|image/pwg-raster|1|$c|two-sided-long-edge|3-3|P3 B|2"
)
for case in "${count_cases[@]}"; do
    IFS='|' read -r name file format copies mdh sides ranges pages want_imp <<<"$case"
    send "$docs/$file" "$format" "$copies" "$mdh" "$sides" "$ranges" auto 7
    problems=()
    [ "$state" = completed ] || problems+=("the job ended '${state:-?}'")
    got=$(decode || true)
    # The record flags as the printing rules give them for these pages.
    collate=0 duplex=0
    [ "$copies" -gt 1 ] && [ "$mdh" = "$c" ] && collate=1
    [ "$sides" != one-sided ] && duplex=1
    read -ra names <<<"$pages"
    if [ "$collate" = 1 ]; then
        want=$(python3 "$check" expect 1 0 "$duplex" "${names[@]}")
    elif [ "$copies" -gt 1 ]; then
        want=$(python3 "$check" expect "$copies" 0 "$duplex" "${names[@]:0:${#names[@]}/copies}")
    else
        want=$(python3 "$check" expect 1 0 "$duplex" "${names[@]}")
    fi
    # Named by bars only: the flags of collated copies are checked by the
    # stream tests; here the pages and their order count.
    [ "$(echo "$got" | sed 's/([^)]*)//g')" = "$(echo "$want" | sed 's/([^)]*)//g')" ] ||
        problems+=("records are $got, expected $want")
    [ "$impressions" = "$want_imp" ] || problems+=("job-impressions-completed is '${impressions:-?}', not $want_imp")
    result "$name: $got, $impressions impressions" "${problems[@]}"
done

# A page-ranges past the document's end prints nothing and completes.
send "$docs/doc5.pdf" application/pdf 1 "$c" one-sided 7-9 auto 7
problems=()
[ "$state" = completed ] || problems+=("the job ended '${state:-?}'")
[ "$impressions" = 0 ] || problems+=("job-impressions-completed is '${impressions:-?}'")
grep -q "page-ranges 7-9 select no page of the 5-page document" "$za_work/log/app.log" || problems+=("no log line says why")
result "page-ranges 7-9 of a 5-page PDF: nothing printed" "${problems[@]}"

# Placement: document (square: the square page, landscape: the landscape
# page, or an image of the square page) | print-scaling | orientation |
# expected bbox (x0 y0 x1 y1) | centre square (across down) | marked
# corner (- when the page's corners are cut off). An A4 sheet is
# 4960 x 7015 pixels, its printable area 100 pixels (1/6 in) inside each
# edge; the square page is 2500 pixels a side at its size.
layout_cases=(
    # At its size, centred: auto, auto-fit and none keep a small page.
    "square auto|square|auto|7|1230 2257 3729 4756|1200 1200|TL"
    "square auto-fit|square|auto-fit|7|1230 2257 3729 4756|1200 1200|TL"
    "square none|square|none|7|1230 2257 3729 4756|1200 1200|TL"
    # Fit: as wide as the printable area (x 1.904), centred down it.
    "square fit|square|fit|7|100 1127 4859 5886|2285 2285|TL"
    # Fill: as tall as the sheet (x 2.806), its sides cut off.
    "square fill|square|fill|7|0 0 4959 7014|3367 3367|-"
    # Orientation turns the page's top: landscape to the left edge.
    "square landscape|square|none|4|1230 2257 3729 4756|1200 1200|BL"
    "square reverse-landscape|square|none|5|1230 2257 3729 4756|1200 1200|TR"
    "square reverse-portrait|square|none|6|1230 2257 3729 4756|1200 1200|BR"
    "square portrait|square|none|3|1230 2257 3729 4756|1200 1200|TL"
    # A landscape page larger than the sheet: auto turns it to the
    # portrait sheet and fits the printable area (x 0.682); asked
    # portrait, it stays across and fits its width (x 0.476); none keeps its size, turned,
    # every edge cut off but the frame's sides.
    "landscape auto|landscape|auto|7|776 100 4183 6914|819 819|BL"
    "landscape auto-fit, portrait|landscape|auto-fit|3|100 2317 4859 4697|572 572|TL"
    "landscape none|landscape|none|7|0 0 4959 7014|1200 1200|-"
    # The images at 72 ppi: the same places (auto keeps an image that
    # fits at its resolution, as for PDF, where PAPPL alone would fill a
    # sheet without margins).
    "PNG auto|png|auto|7|1230 2257 3729 4756|1200 1200|TL"
    "PNG fit|png|fit|7|100 1127 4859 5886|2285 2285|TL"
    "PNG fill|png|fill|7|0 0 4959 7014|3367 3367|-"
    "PNG landscape|png|none|4|1230 2257 3729 4756|1200 1200|BL"
    "JPEG auto|jpeg|auto|7|1230 2257 3729 4756|1200 1200|TL"
    "JPEG fit|jpeg|fit|7|100 1127 4859 5886|2285 2285|TL"
    "JPEG fill|jpeg|fill|7|0 0 4959 7014|3367 3367|-"
    "JPEG none, reverse-portrait|jpeg|none|6|1230 2257 3729 4756|1200 1200|BR"
    # An image larger than the sheet: auto turns and fits it, as for the
    # PDF page (PAPPL's own JPEG filter fills the sheet and cuts it).
    "JPEG landscape auto|jpeg-landscape|auto|7|776 100 4183 6914|819 819|BL"
)
near() {  # GOT WANT SLACK: numbers within SLACK of each other, word by word
    local -a g w
    read -ra g <<<"$1"
    read -ra w <<<"$2"
    [ ${#g[@]} -eq ${#w[@]} ] || return 1
    local i
    for i in "${!w[@]}"; do
        [[ ${g[i]} =~ ^-?[0-9]+$ ]] || return 1
        [ $((g[i] - w[i])) -le "$3" ] && [ $((w[i] - g[i])) -le "$3" ] || return 1
    done
}
for case in "${layout_cases[@]}"; do
    IFS='|' read -r name doc scaling orient want_box want_square want_corner <<<"$case"
    # Rendered pages are within 4 pixels; an image scaled 8.3 times
    # blurs its edges over a source pixel or two (JPEG's more).
    slack=4
    case $doc in
    square) send "$docs/shapes.pdf" application/pdf 1 "$c" one-sided 1-1 "$scaling" "$orient" ;;
    landscape) send "$docs/shapes.pdf" application/pdf 1 "$c" one-sided 2-2 "$scaling" "$orient" ;;
    png) slack=12 && send "$docs/square.png" image/png 1 "$c" one-sided "$all" "$scaling" "$orient" ;;
    jpeg) slack=24 && send "$docs/square.jpg" image/jpeg 1 "$c" one-sided "$all" "$scaling" "$orient" ;;
    jpeg-landscape) slack=24 && send "$docs/landscape.jpg" image/jpeg 1 "$c" one-sided "$all" "$scaling" "$orient" ;;
    esac
    problems=()
    [ "$state" = completed ] || problems+=("the job ended '${state:-?}'")
    decode >/dev/null || true
    measured=$(python3 "$marks" measure "$za_work"/pages-$n/page-*.pbm 2>&1 | head -1 || true)
    read -r _ x0 y0 x1 y1 _ across down _ corner <<<"$measured"
    near "$x0 $y0 $x1 $y1" "$want_box" "$slack" || problems+=("the page covers $x0 $y0 $x1 $y1, not $want_box")
    near "$across $down" "$want_square" "$slack" || problems+=("the centre square is $across x $down, not $want_square")
    [ "$want_corner" = - ] || [ "$corner" = "$want_corner" ] ||
        problems+=("the top left mark is in the $corner corner, not $want_corner")
    result "$name: $measured" "${problems[@]}"
done

za_server_alive
[ "$failures" -eq 0 ] || zz_fail "$failures cases failed"
echo "every case passed"
