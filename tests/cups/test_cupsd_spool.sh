#!/usr/bin/env bash
# The spool directory under a private cupsd: a /tmp/marisdal that root
# made (as a filter run by root leaves it) is refused by the filter running
# as lp. The job stops (processing-stopped) with the filter's ERROR line
# in cupsd's log and nothing reaches the printer; once the administrator
# removes the directory and restarts the job, it prints.
#
#   test_cupsd_spool.sh FILTER INSPECT PPD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
zz_need_root
filter=$1 inspect=$2 ppd=$3

zz_cupsd_test_begin "$filter"
zz_make_pdf "$zz_work/doc.pdf" 3
# The default error policy: a job whose filter fails stops.
zz_add_queue zz "$ppd"
mkdir -p -m 0700 /tmp/marisdal
[ "$(stat -c %U /tmp/marisdal)" = root ] || zz_fail "/tmp/marisdal is not root's: $(ls -ld /tmp/marisdal)"

id=$(zz_submit zz "$zz_work/doc.pdf")
refusal="Spool directory /tmp/marisdal is a directory of another user"
zz_wait_log "$zz_work" "$id" 60 "$refusal"
line=$(zz_job_log "$zz_work" "$id" | grep -F "$refusal" | head -1)
echo "cupsd: $line"
[[ $line == E\ * ]] || zz_fail "cupsd did not log the refusal as an error"
grep -q "remove it" <<<"$line" || zz_fail "the refusal does not say what to do"
zz_wait_log "$zz_work" "$id" 30 "/zovozezuv) stopped with status 1"
state=$(zz_wait_job "$zz_work" "$id" 30 processing-stopped pending pending-held aborted completed)
[ "$state" = processing-stopped ] || zz_fail "the refused job is $state, not processing-stopped"
echo "job $id is $state"
out=$zz_work/out/zz.prn
[ ! -s "$out" ] || zz_fail "the refused job sent $(stat -c %s "$out") bytes to the printer"
[ "$(stat -c %U /tmp/marisdal)" = root ] || zz_fail "the filter changed the root-owned spool directory"

# What the administrator does: remove it and restart the job.
rm -rf /tmp/marisdal
lp -i "zz-$id" -H restart
zz_wait_job "$zz_work" "$id" 60 completed >/dev/null
"$inspect" "$out" >"$zz_work/report.txt" || zz_fail "the stream after the restart is malformed"
records=$(grep -c '^record ' "$zz_work/report.txt" || true)
[ "$records" -eq 3 ] || zz_fail "the job printed $records records after the restart, not 3"
echo "after rm -rf /tmp/marisdal and lp -H restart the job printed its 3 pages; the spool directory is now $(stat -c '%U %a' /tmp/marisdal)"
