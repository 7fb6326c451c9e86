#!/usr/bin/env bash
# cupsfilter runs the whole chain with the driver's PPD (pdftopdf,
# gstoraster, then the filter from a private ServerBin): PDF documents
# become printer streams whose decoded pages equal, pixel for pixel, the
# raster the same chain stops at. The PPD's page sizes, input slots and
# duplex choices reach that raster as the printer takes it.
#
#   test_cupsfilter.sh FILTER INSPECT PPD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
zz_need_root
filter=$1 inspect=$2 ppd=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
check=$here/zzcups.py

work=$(mktemp -d /tmp/zz-cupsfilter.XXXXXX)
finish() {
    local status=$?
    rm -rf /tmp/marisdal
    if [ "$status" -eq 0 ] && [ -z "${ZZ_KEEP:-}" ]; then rm -rf "$work"; else echo "files stay in $work" >&2; fi
}
trap finish EXIT
# cupsfilter runs the filter as the caller: root's spool directory is
# made by this test and removed after it.
rm -rf /tmp/marisdal
zz_make_serverbin "$work/serverbin" "$filter"
zz_cupsfilter_conf "$work/cups-files.conf" "$work/serverbin"
run_chain() { # run_chain DESTINATION-TYPE OUT LOG ARGS...
    local type=$1 out=$2 log=$3
    shift 3
    cupsfilter -e -c "$work/cups-files.conf" -p "$ppd" -m "$type" "$@" >"$out" 2>"$log" ||
        zz_fail "cupsfilter -m $type $* failed: $(grep -E 'ERROR|No filter' "$log" | head -5)"
}

# The documents: the test document with bars that name its pages, and
# the CUPS test page when it is there.
zz_make_pdf "$work/doc.pdf" 3
docs=("$work/doc.pdf")
[ -f /usr/share/cups/data/default-testpage.pdf ] && docs+=(/usr/share/cups/data/default-testpage.pdf)

for doc in "${docs[@]}"; do
    name=$(basename "$doc" .pdf)
    dir=$work/$name
    mkdir -p "$dir"
    run_chain application/vnd.cups-raster "$dir/doc.ras" "$dir/raster.log" "$doc"
    python3 "$check" raster "$dir/doc.ras" "$dir/raster" >"$dir/raster.txt"
    bad=$(grep -v ' size 4958x7017 bpl 620 res 600x600 bpc 1 bpp 1 colorspace 3 ' "$dir/raster.txt" || true)
    [ -z "$bad" ] || zz_fail "$name: raster pages are not A4 600 dpi 1-bit black: $bad"

    run_chain printer/zovozezuv "$dir/stream.prn" "$dir/filter.log" "$doc"
    ! grep -q '^ERROR:' "$dir/filter.log" || zz_fail "$name: $(grep '^ERROR:' "$dir/filter.log")"
    "$inspect" -o "$dir/pages" --pbm "$dir/stream.prn" >"$dir/report.txt" 2>&1 ||
        zz_fail "$name: the inspector rejects the stream: $(grep -E '^error' "$dir/report.txt")"
    ! grep -q '^warning:' "$dir/report.txt" || zz_fail "$name: $(grep '^warning:' "$dir/report.txt")"
    pages=$(grep -c '^page ' "$dir/raster.txt")
    accounted=$(grep -c '^PAGE: ' "$dir/filter.log" || true)
    [ "$accounted" -eq "$pages" ] || zz_fail "$name: the filter logged $accounted PAGE lines for $pages pages"
    same=$(python3 "$check" same "$dir/raster" "$dir/pages")
    echo "$name: $pages raster pages, stream accepted, $same"
done

records=$(python3 "$check" records "$work/doc/report.txt" "$work/doc/pages")
[ "$records" = "P1(1,0,1) P2(0,0,2) P3(0,1,3)" ] || zz_fail "doc: records are $records"
echo "doc: records $records"

# The PPD's choices as the raster carries them: size in pixels at 600 dpi
# with the whole sheet imageable, media position, manual feed, duplex.
zz_make_pdf "$work/one.pdf" 1
choices=(
    "PageSize=A4|size 4958x7017 "
    "PageSize=Letter|size 5100x6600 "
    "PageSize=Legal|size 5100x8400 "
    "PageSize=A5|size 3500x4958 "
    "PageSize=B5|size 4300x6075 "
    "PageSize=Executive|size 4350x6300 "
    "media=Letter|size 5100x6600 "
    "InputSlot=Auto|slot 0 manualfeed 0"
    "InputSlot=Tray1|slot 1 manualfeed 0"
    "InputSlot=Manual|slot 2 manualfeed 1"
    "Duplex=None|duplex 0 tumble 0 "
    "Duplex=DuplexNoTumble|duplex 1 tumble 0 "
    "Duplex=DuplexTumble|duplex 1 tumble 1 "
)
failures=0
for c in "${choices[@]}"; do
    IFS='|' read -r option want <<<"$c"
    run_chain application/vnd.cups-raster "$work/one.ras" "$work/one.log" -o "$option" "$work/one.pdf"
    got=$(python3 "$check" raster "$work/one.ras" "$work/one")
    if grep -qF -- "$want" <<<"$got"; then
        echo "ok   -o $option: $want"
    else
        echo "FAIL -o $option: expected '$want' in: $got"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || zz_fail "$failures of ${#choices[@]} choices did not reach the raster"
