#!/usr/bin/env bash
# The spool directory under a private cupsd: a /tmp/marisdal that root
# made (as a filter run by root leaves it, or as anyone could make it
# first) does not stop printing. The filter, running as lp, warns once
# naming the path, spools in a directory of the job's own under cupsd's
# TempDir, and removes it at the job's end; the root-owned directory stays
# as it was.
#
#   test_cupsd_spool.sh FILTER INSPECT PPD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
zz_need_root
filter=$1 inspect=$2 ppd=$3

zz_cupsd_test_begin "$filter"
zz_make_pdf "$zz_work/doc.pdf" 3
# The default error policy: a job whose filter fails would stop.
zz_add_queue zz "$ppd"
mkdir -p -m 0700 /tmp/marisdal
[ "$(stat -c %U /tmp/marisdal)" = root ] || zz_fail "/tmp/marisdal is not root's: $(ls -ld /tmp/marisdal)"

id=$(zz_submit zz "$zz_work/doc.pdf")
state=$(zz_wait_job "$zz_work" "$id" 60 completed processing-stopped aborted canceled)
log=$(zz_job_log "$zz_work" "$id")
[ "$state" = completed ] || zz_fail "the job is $state, not completed: $(grep '^E ' <<<"$log" | tail -5)"
warning="Spool directory /tmp/marisdal is a directory of another user"
line=$(grep -F "$warning" <<<"$log" | head -1)
[ -n "$line" ] || zz_fail "the filter did not warn about the root-owned /tmp/marisdal"
echo "cupsd: $line"
[[ $line == W\ * ]] || zz_fail "cupsd did not log it as a warning"
own=$zz_work/spool/tmp/marisdal-
grep -qF "this job spools in $own" <<<"$line" || zz_fail "the job did not spool under cupsd's TempDir"
grep -qE "pbmtojbg .* $own[A-Za-z0-9]{6}/${id}_1_gs.pbm" <<<"$log" || zz_fail "the spool files were not named in the job's own directory"
grep -qE "\(\S*/zovozezuv\) exited with no errors" <<<"$log" || zz_fail "the filter did not exit with status 0"

"$inspect" "$zz_work/out/zz.prn" >"$zz_work/report.txt" || zz_fail "the stream is malformed"
records=$(grep -c '^record ' "$zz_work/report.txt" || true)
[ "$records" -eq 3 ] || zz_fail "the job printed $records records, not 3"
left=$(find "$zz_work/spool/tmp" -maxdepth 1 -name 'marisdal-*')
[ -z "$left" ] || zz_fail "the job's own spool directory stayed: $left"
[ "$(stat -c '%U %a' /tmp/marisdal)" = "root 700" ] || zz_fail "the filter changed the root-owned spool directory"
[ -z "$(ls -A /tmp/marisdal)" ] || zz_fail "the filter wrote into the root-owned spool directory: $(ls -A /tmp/marisdal)"
echo "job $id printed its 3 pages through $own..., which is gone; /tmp/marisdal is still root's and empty"
