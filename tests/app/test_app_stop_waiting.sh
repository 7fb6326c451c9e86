#!/usr/bin/env bash
# SIGTERM while a job waits for a printer that does not answer (socket://
# to a port nothing listens on): the server ends within a few seconds,
# the waiting job cancelled and saying why; a restart finds it so.
#
#   test_app_stop_waiting.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd)
app=$ZA_BUILD/zovozezuv-printer-app
limit=${ZA_STOP_LIMIT:-15}
za_work_begin stop-waiting
za_server_start "$app" 24410
# Nothing listens on 24411 in the test's own network namespace.
"$app" add -d dead -m zovozezuv -v socket://127.0.0.1:24411 >"$za_work/log/add-dead.txt" 2>&1 ||
    zz_fail "add -d dead failed: $(cat "$za_work/log/add-dead.txt")"
za_add_printer live
docs=$za_work/docs
mkdir -p "$docs"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$docs/one.pdf" -c "72 72 200 200 rectfill showpage"

ipptool -tv -d copies=1 -d sides=one-sided -d mdh=separate-documents-collated-copies -d jobname=stuck \
    -f "$docs/one.pdf" "$(za_uri dead)" "$za_lib_dir/burst-print.test" >"$za_work/print.txt" 2>&1 ||
    zz_fail "Print-Job to the dead printer failed: $(grep -E 'status-code|FAIL' "$za_work/print.txt" | head -2)"
id=$(sed -n 's/^ *job-id (integer) = //p' "$za_work/print.txt" | head -1)
# The job waits for its device: PAPPL has tried it and retries.
for i in $(seq 1 100); do
    grep -q "Unable to open device" "$za_work/log/app.log" && break
    sleep 0.1
done
grep -q "Unable to open device" "$za_work/log/app.log" || zz_fail "the job did not wait for its device"
sleep 1
za_server_alive
[ "$(za_job_attr dead "$id" job-state)" = processing ] || zz_fail "job $id is not processing while it waits"

start=$(date +%s.%N)
kill -TERM "$za_server_pid"
ended=
for i in $(seq 1 $((limit * 10))); do
    if ! zz_running "$za_server_pid"; then ended=1; break; fi
    sleep 0.1
done
took=$(echo "$(date +%s.%N) - $start" | bc)
[ -n "$ended" ] || zz_fail "the server still runs $limit s after SIGTERM; the end of its log:
$(tail -5 "$za_work/log/app.log")"
wait "$za_server_pid" || zz_fail "the server ended with status $? on SIGTERM"
za_server_pid=
echo "the server ended ${took} s after SIGTERM"
grep -q "\[Job $id\] Cancelled as the server stops: the printer did not answer" "$za_work/log/app.log" ||
    zz_fail "the log does not say why job $id was cancelled"

# The next start finds the job cancelled, with its message.
za_server_start "$app" 24410
state=$(za_job_attr dead "$id" job-state)
[ "$state" = canceled ] || zz_fail "after a restart job $id is '$state', not canceled"
echo "PASS: the server stopped ${took} s after SIGTERM, job $id waiting for its printer cancelled"
