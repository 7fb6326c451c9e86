#!/usr/bin/env bash
# Jobs through a private cupsd, the filter running as lp: copies,
# collation and duplex as lp asks for them. Each case says what the filter
# must read from the job (copies, collate, duplex) and what raster CUPS
# sends it (pages of the document, B a blank page); the printer stream
# must hold exactly the records the printing rules give for that raster,
# page by page, and the page log must count them. A CUPS raster document
# sent as it is reaches the filter as its file argument.
#
#   test_cupsd_jobs.sh FILTER INSPECT PPD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
zz_need_root
filter=$1 inspect=$2 ppd=$3
check=$here/zzcups.py

zz_cupsd_test_begin "$filter"
zz_make_pdf "$zz_work/doc.pdf" 3
zz_add_queue zz "$ppd"

# name | lp options | copies collate duplex read by the filter | raster from CUPS
cases=(
    "one copy|-o sides=one-sided|1 0 0|P1 P2 P3"
    "uncollated copies|-n 2|2 0 0|P1 P2 P3"
    "noCollate|-n 2 -o Collate=False|2 0 0|P1 P2 P3"
    "collated copies|-n 2 -o collate=true|2 1 0|P1 P2 P3 P1 P2 P3"
    "uncollated by IPP|-n 2 -o multiple-document-handling=separate-documents-uncollated-copies|2 0 0|P1 P2 P3"
    "collated by IPP|-n 3 -o multiple-document-handling=separate-documents-collated-copies|3 1 0|P1 P2 P3 P1 P2 P3 P1 P2 P3"
    "duplex long edge|-o sides=two-sided-long-edge|1 0 1|P1 P2 P3"
    "duplex short edge|-o sides=two-sided-short-edge|1 0 1|P1 P2 P3"
    "duplex uncollated copies|-n 2 -o sides=two-sided-long-edge|2 0 1|P1 P2 P3"
    "duplex collated copies|-n 2 -o collate=true -o sides=two-sided-long-edge|2 1 1|P1 P2 P3 B P1 P2 P3 B"
)

failures=0
n=0
# case_run FILE LP-ARGS...: the next case (folder $result): submits FILE
# to the queue, waits until the job has ended and keeps its stream; sets
# id, log (cupsd's lines about the job) and problems, which start with a
# job that did not complete and a filter that did not exit with 0.
case_run() {
    local state
    n=$((n + 1))
    result=$zz_work/case-$n
    mkdir -p "$result"
    id=$(zz_submit zz "$@")
    state=$(zz_wait_job "$zz_work" "$id" 60 completed processing-stopped aborted canceled)
    log=$(zz_job_log "$zz_work" "$id")
    cp "$zz_work/out/zz.prn" "$result/stream.prn"
    problems=()
    [ "$state" = completed ] || problems+=("job ended $state")
    grep -qE "\(\S*/zovozezuv\) exited with no errors" <<<"$log" || problems+=("the filter did not exit with status 0")
}

# case_inspect: the inspector's report ($result/report.txt) and decoded
# pages ($result/pages) of the case's stream; fails, adding the problem,
# when the inspector rejects the stream.
case_inspect() {
    "$inspect" -o "$result/pages" --pbm "$result/stream.prn" >"$result/report.txt" 2>&1 && return 0
    problems+=("the inspector rejects the stream: $(grep -E '^error' "$result/report.txt")")
    return 1
}

# case_report LABEL SUMMARY: "ok" with the summary, or FAIL with the
# case's problems.
case_report() {
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok   $1: $2"
    else
        failures=$((failures + 1))
        echo "FAIL $1, job $id, files in $result:"
        printf '    %s\n' "${problems[@]}"
    fi
}

for c in "${cases[@]}"; do
    IFS='|' read -r name options plan raster <<<"$c"
    read -r copies collate duplex <<<"$plan"
    # shellcheck disable=SC2086
    case_run "$zz_work/doc.pdf" $options
    if grep -q "Spool directory /tmp/marisdal is" <<<"$log"; then
        problems+=("the filter refused /tmp/marisdal: $(stat -c '%U %a' /tmp/marisdal 2>&1); something running the filter as root made it during the test")
    fi
    grep -q "collate is $collate\$" <<<"$log" || problems+=("filter did not read collate $collate")
    grep -q "duplex is $duplex \?\$" <<<"$log" || problems+=("filter did not read duplex $duplex")
    grep -q "input copies is $copies \?\$" <<<"$log" || problems+=("filter did not read copies $copies")
    read -ra pages <<<"$raster"
    sent=$(grep -cE "\] Page[0-9]+ begin" <<<"$log" || true)
    [ "$sent" -eq "${#pages[@]}" ] || problems+=("CUPS sent $sent raster pages, not ${#pages[@]}")

    if case_inspect; then
        got=$(python3 "$check" records "$result/report.txt" "$result/pages" 2>&1) || problems+=("$got")
    else
        got=
    fi
    want=$(python3 "$check" expect "$copies" "$collate" "$duplex" "${pages[@]}")
    [ "$got" = "$want" ] || problems+=("records are
        $got
    expected
        $want")
    records=$(grep -c '^record ' "$result/report.txt" || true)
    total=$(awk -v id="$id" '$3 == id && $6 == "total" { print $7 }' "$zz_work/log/page_log")
    [ "$total" = "$records" ] || problems+=("page log says ${total:-nothing} for $records records")
    case_report "$name (lp $options)" "$got"
done

# A CUPS raster document sent as it is: cupsd starts the filter as the
# first of the chain, the document's path as argv[6] and nothing on
# standard input. Its pages come out as they went in.
cupsfilter_conf=$zz_work/cupsfilter-files.conf
zz_cupsfilter_conf "$cupsfilter_conf" "$zz_work/serverbin"
cupsfilter -e -c "$cupsfilter_conf" -p "$ppd" -m application/vnd.cups-raster "$zz_work/doc.pdf" \
    >"$zz_work/doc.ras" 2>"$zz_work/doc-ras.log" || zz_fail "cupsfilter could not make the raster document"
case_run "$zz_work/doc.ras" -o document-format=application/vnd.cups-raster
grep -qE "velmor_corvantel argv\[6\]=/" <<<"$log" || problems+=("the filter was not given the document as argv[6]")
if case_inspect; then
    got=$(python3 "$check" records "$result/report.txt" "$result/pages" 2>&1) || problems+=("$got")
    [ "$got" = "P1(1,0,1) P2(0,0,2) P3(0,1,3)" ] || problems+=("records are $got")
    python3 "$check" raster "$zz_work/doc.ras" "$result/raster" >/dev/null
    same=$(python3 "$check" same "$result/raster" "$result/pages" 2>&1) || problems+=("$same")
fi
case_report "raster document (lp -o document-format=application/vnd.cups-raster)" "$got, ${same:-}"

# The filter ran as lp: the spool directory it made is lp's and private,
# and every job took its files with it.
owner=$(stat -c '%U %a' /tmp/marisdal 2>/dev/null || echo missing)
if [ "$owner" != "lp 700" ]; then
    echo "FAIL /tmp/marisdal after the jobs is '$owner', not 'lp 700'"
    failures=$((failures + 1))
fi
left=$(ls -A /tmp/marisdal 2>/dev/null | grep -vx '.lock' || true)
if [ -n "$left" ]; then
    echo "FAIL the jobs left files in /tmp/marisdal: $left"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || zz_fail "$failures of $n cases failed"
echo "all $n cases passed"
