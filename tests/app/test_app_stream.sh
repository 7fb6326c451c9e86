#!/usr/bin/env bash
# The printer application writes the CUPS filter's stream: for each case
# a PWG raster job sent with ipptool gives exactly the bytes that the
# filter writes for a CUPS raster of the same 1-bit pages, run with the
# options text of the app's job record and the copy count, as CUPS would
# run it (collated copies arrive as every copy in the raster, padded to
# an even page count in duplex, as pdftopdf makes them).
#
#   test_app_stream.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
app=$ZA_BUILD/zovozezuv-printer-app filter=$ZA_BUILD/zovozezuv inspect=$ZA_BUILD/zovozezuv-inspect
pages_tool=$ZA_BUILD/zovozezuv_app_pages ppd=$src/cups/zovozezuv.ppd
za_work_begin stream
za_server_start "$app" 24210
za_add_printer zz

# name | pages | copies | multiple-document-handling | sides | media | source | options text
c=separate-documents-collated-copies u=separate-documents-uncollated-copies
a4=iso_a4_210x297mm
cases=(
    "1 page|1|1|$c|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None"
    "2 pages|2|1|$c|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None"
    "3 pages|3|1|$c|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None"
    "1 page duplex|1|1|$c|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble"
    "2 pages duplex|2|1|$c|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble"
    "3 pages duplex|3|1|$c|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble"
    "1 page 2 uncollated|1|2|$u|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None Collate=False"
    "3 pages 2 uncollated|3|2|$u|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None Collate=False"
    "1 page 2 collated|1|2|$c|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None Collate=True"
    "3 pages 2 collated|3|2|$c|one-sided|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=None Collate=True"
    "2 pages 2 uncollated duplex|2|2|$u|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble Collate=False"
    "3 pages 2 uncollated duplex|3|2|$u|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble Collate=False"
    "1 page 2 collated duplex|1|2|$c|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble Collate=True"
    "2 pages 2 collated duplex|2|2|$c|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble Collate=True"
    "3 pages 2 collated duplex|3|2|$c|two-sided-long-edge|$a4|auto|PageSize=A4 InputSlot=Auto Duplex=DuplexNoTumble Collate=True"
    # Letter is 5100 pixels wide: rows end inside a byte, and the blank
    # back page takes the width of whole bytes, as the filter makes it.
    "Letter tray 1 short edge|3|1|$c|two-sided-short-edge|na_letter_8.5x11in|tray-1|PageSize=Letter InputSlot=Tray1 Duplex=DuplexTumble"
    "Legal manual 3 uncollated|2|3|$u|one-sided|na_legal_8.5x14in|manual|PageSize=Legal InputSlot=Manual Duplex=None Collate=False"
)

# The raster CUPS gives the filter for a document of n pages: one copy,
# or every copy when collated, each padded to even in duplex.
filter_pages() {
    local n=$1 copies=$2 mdh=$3 sides=$4 doc k copy list=
    doc=$(seq -s, 1 "$n")
    if [ "$copies" -gt 1 ] && [ "$mdh" = "$c" ]; then
        for copy in $(seq 1 "$copies"); do
            list+=${list:+,}$doc
            if [ "$sides" != one-sided ] && [ $((n % 2)) -eq 1 ]; then list+=,0; fi
        done
        echo "$list"
    else
        echo "$doc"
    fi
}

failures=0 n=0
for case in "${cases[@]}"; do
    IFS='|' read -r name pages copies mdh sides media source options <<<"$case"
    n=$((n + 1))
    dir=$za_work/case-$n
    mkdir -p "$dir"
    "$pages_tool" "$media" "$(seq -s, 1 "$pages")" "$dir/doc.pwg" \
        "$(filter_pages "$pages" "$copies" "$mdh" "$sides")" "$dir/doc.ras" >/dev/null
    problems=()
    ipptool -tv -d copies="$copies" -d sides="$sides" -d mdh="$mdh" -d media="$media" -d source="$source" \
        -d jobname="case-$n" -f "$dir/doc.pwg" "$(za_uri zz)" "$za_lib_dir/print-job-choices.test" \
        >"$dir/ipptool.txt" 2>&1 || problems+=("ipptool failed: $(grep -E 'FAIL|EXPECTED|GOT' "$dir/ipptool.txt" | head -3 || true)")
    id=$(sed -n 's/^ *job-id (integer) = //p' "$dir/ipptool.txt" | head -1)
    state=$(sed -n 's/^ *job-state (enum) = //p' "$dir/ipptool.txt" | tail -1)
    [ "$state" = completed ] || problems+=("the job ended '${state:-?}'")
    app_out=$za_work/out/zz/case-$n.prn
    if [ ${#problems[@]} -eq 0 ] && [ -n "$id" ]; then
        PPD=$ppd "$filter" "$id" tester "case-$n" "$copies" "$options" <"$dir/doc.ras" \
            >"$dir/filter.prn" 2>"$dir/filter.log" || problems+=("the filter exited $?")
        if ! cmp -s "$app_out" "$dir/filter.prn"; then
            "$inspect" "$app_out" >"$dir/app-report.txt" 2>&1 || true
            "$inspect" "$dir/filter.prn" >"$dir/filter-report.txt" 2>&1 || true
            problems+=("the streams differ ($(cmp "$app_out" "$dir/filter.prn" 2>&1 | head -1 || true)); the records:
$(diff "$dir/app-report.txt" "$dir/filter-report.txt" | head -12 || true)")
        fi
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        records=$("$inspect" "$app_out" | grep -c '^record ' || true)
        echo "ok   $name: job $id, $records page records equal the filter's, options '$options'"
        rm -rf "$dir"
    else
        failures=$((failures + 1))
        echo "FAIL $name (job ${id:-?}, files in $dir):"
        printf '    %s\n' "${problems[@]}"
    fi
done
za_server_alive
[ "$failures" -eq 0 ] || zz_fail "$failures of ${#cases[@]} cases failed"
echo "all ${#cases[@]} cases passed"
