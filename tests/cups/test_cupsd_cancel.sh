#!/usr/bin/env bash
# cancel of a long job under a private cupsd: the filter, running as lp,
# gets SIGTERM while it sends pages, ends with status 0, and the printer
# stream it leaves is well-formed.
#
#   test_cupsd_cancel.sh FILTER INSPECT PPD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
zz_need_root
filter=$1 inspect=$2 ppd=$3
pages=60

zz_cupsd_test_begin "$filter"
zz_make_pdf "$zz_work/long.pdf" "$pages" dense
zz_add_queue zz "$ppd"

id=$(zz_submit zz "$zz_work/long.pdf")
zz_wait_log "$zz_work" "$id" 60 "PAGE: 2 1"
cancel "$id"
zz_wait_job "$zz_work" "$id" 30 canceled >/dev/null
# cupsd logs each filter's end once it has reaped it.
zz_wait_log "$zz_work" "$id" 30 "/zovozezuv) "
log=$(zz_job_log "$zz_work" "$id")
exit_line=$(grep -E "PID [0-9]+ \(\S*/zovozezuv\) " <<<"$log")
echo "cupsd: ${exit_line#*\[Job $id\] }"
grep -q "exited with no errors" <<<"$exit_line" || zz_fail "the filter did not end with status 0 on cancel"
grep -q "SIGTERM" <<<"$log" || zz_fail "the filter logged no SIGTERM: cupsd did not reach it with the signal"

report=$zz_work/report.txt
"$inspect" "$zz_work/out/zz.prn" >"$report" 2>&1 ||
    zz_fail "the stream of the cancelled job is malformed: $(grep -E '^error' "$report")"
records=$(grep -c '^record ' "$report" || true)
[ "$records" -ge 2 ] && [ "$records" -lt "$pages" ] ||
    zz_fail "$records records in the stream of a job cancelled after 2 of $pages pages"
echo "the stream holds $records of $pages pages and is well-formed"
sed -n 's/^warning: /inspector warning: /p' "$report"
