#!/usr/bin/env bash
# A burst of jobs with cancels, as a busy print server gets them: forty
# Print-Jobs sent at once to one printer (a 2000-page PDF, small PDFs,
# PNGs, PWG raster; copies 1 to 4; some two-sided; collated and not),
# half of them cancelled a moment later, five rounds. After each round
# every job has ended within a bound, no job was started twice, each
# printed job's stream is well formed, and the server still answers.
#
#   test_app_burst.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd)
inspect=$ZA_BUILD/zovozezuv-inspect pages_tool=$ZA_BUILD/zovozezuv_app_pages
rounds=${ZA_BURST_ROUNDS:-5} jobs_per_round=40 round_limit=90
za_work_begin burst
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24400
# One printer: PAPPL numbers jobs per printer and its log names them by
# number only.
printers=(zz)
za_add_printer zz
docs=$za_work/docs
mkdir -p "$docs"

gs_pdf() {  # gs_pdf FILE PAGES
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$1" -c \
        "/Helvetica findfont 36 scalefont setfont 1 1 $2 { 72 700 moveto 10 string cvs show 100 100 300 300 rectfill showpage } for"
}
gs_pdf "$docs/big.pdf" 2000
gs_pdf "$docs/one.pdf" 1
gs_pdf "$docs/three.pdf" 3
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r72 -g200x150 -sOutputFile="$docs/small.png" \
    -c "0 0 100 75 rectfill showpage"
"$pages_tool" iso_a4_210x297mm 1,2 "$docs/two.pwg" 1 "$docs/unused.ras" >/dev/null
small_docs=(one.pdf three.pdf small.png two.pwg)

failures=()
fail_later() { failures+=("$*"); echo "FAIL $*"; }

# send ROUND I: job I of the round, then (every other one) its cancel
# after a moment. Writes "I PRINTER ID STATUS CANCELLED FILE" to the
# round's list; ID is - when no job was made.
send() {
    local round=$1 i=$2 file printer copies sides mdh name out status id cancel=0
    if [ "$i" -eq 0 ]; then file=big.pdf; else file=${small_docs[$((i % 4))]}; fi
    printer=${printers[0]}
    copies=$((1 + i % 4))
    sides=one-sided
    [ $((i % 3)) -eq 0 ] && sides=two-sided-long-edge
    mdh=separate-documents-collated-copies
    [ $((i % 5)) -lt 2 ] && mdh=separate-documents-uncollated-copies
    # Half of them, the big PDF and half of each kind of document among them.
    [ $(((i + i / 4) % 2)) -eq 0 ] && cancel=1
    name=r$round-j$i
    out=$za_work/ipptool/$name.txt
    status=0
    timeout 60 ipptool -tv -d copies="$copies" -d sides="$sides" -d mdh="$mdh" -d jobname="$name" \
        -f "$docs/$file" "$(za_uri "$printer")" "$za_lib_dir/burst-print.test" >"$out" 2>&1 || status=$?
    id=$(sed -n 's/^ *job-id (integer) = //p' "$out" | head -1)
    if grep -q 'status-code = server-error-busy' "$out"; then
        status=busy
    fi
    echo "$i $printer ${id:--} $status $cancel $file" >>"$za_work/round-$round.txt"
    if [ "$cancel" -eq 1 ] && [ -n "$id" ]; then
        sleep "0.$((RANDOM % 10))"
        timeout 30 ipptool -t -d job_id="$id" "$(za_uri "$printer")" "$za_lib_dir/cancel-job.test" \
            >"$za_work/ipptool/$name-cancel.txt" 2>&1 || echo "cancel-failed $i $id" >>"$za_work/round-$round.txt"
    fi
}

# jobs_not_ended PRINTER: the ids of PRINTER's jobs that have not ended;
# the status is ipptool's (a server that does not answer in 10 s fails).
jobs_not_ended() {
    local out
    out=$(timeout 10 ipptool -tv "$(za_uri "$1")" "$za_lib_dir/jobs-not-ended.test" 2>&1) || return 1
    sed -n 's/^ *job-id (integer) = //p' <<<"$out"
}

mkdir -p "$za_work/ipptool"
for round in $(seq 1 "$rounds"); do
    started=$SECONDS
    : >"$za_work/round-$round.txt"
    senders=()
    for i in $(seq 0 $((jobs_per_round - 1))); do
        send "$round" "$i" &
        senders+=($!)
    done
    for pid in "${senders[@]}"; do wait "$pid" || true; done
    za_server_alive

    # Every job ends within the bound.
    left=
    while :; do
        left=
        for p in "${printers[@]}"; do
            ids=$(jobs_not_ended "$p") || { fail_later "round $round: the server did not answer Get-Jobs"; break 2; }
            [ -z "$ids" ] || left+=" $p:$(tr '\n' ',' <<<"$ids")"
        done
        [ -n "$left" ] || break
        [ $((SECONDS - started)) -lt "$round_limit" ] || break
        za_server_alive
        sleep 0.5
    done
    [ -z "$left" ] || fail_later "round $round: jobs still not ended after $round_limit s:$left"
    # The history lists each ended job once: a job listed twice has been
    # ended twice, and PAPPL frees it from its history once.
    for p in "${printers[@]}"; do
        twice=$(timeout 10 ipptool -tv "$(za_uri "$p")" "$za_lib_dir/jobs-ended.test" 2>&1 |
            sed -n 's/^ *job-id (integer) = //p' | sort -n | uniq -d | tr '\n' ' ')
        [ -z "$twice" ] || fail_later "round $round: ended jobs listed twice on $p: $twice"
    done

    # Each job: accepted (or a PWG raster refused as busy), ended as it
    # should, started once, its stream well formed.
    made=0 refused=0 printed=0 cancelled=0
    while read -r i printer id status cancel file; do
        [ "$i" = cancel-failed ] && { fail_later "round $round: Cancel-Job of job $id failed"; continue; }
        if [ "$status" = busy ] && [ "$file" = two.pwg ]; then refused=$((refused + 1)); continue; fi
        if [ "$status" != 0 ] || [ "$id" = - ]; then
            fail_later "round $round: Print-Job $i ($file) failed: $(grep -E 'status-code|FAIL' "$za_work/ipptool/r$round-j$i.txt" | head -2)"
            continue
        fi
        made=$((made + 1))
        state=$(timeout 10 ipptool -tv -d job_id="$id" "$(za_uri "$printer")" "$za_lib_dir/get-job.test" 2>/dev/null |
            sed -n 's/^ *job-state (enum) = //p' | head -1)
        starts=$(grep -c "\[Job $id\] Starting print job\.$" "$za_work/log/app.log" || true)
        [ "$starts" -le 1 ] || fail_later "round $round: job $id ($file) was started $starts times"
        case $state in
            completed) printed=$((printed + 1)) ;;
            canceled) cancelled=$((cancelled + 1)) ;;
        esac
        if [ "$cancel" -eq 0 ] && [ "$state" != completed ]; then
            fail_later "round $round: job $id ($file, not cancelled) ended '$state'"
        elif [ "$cancel" -eq 1 ] && [ "$state" != canceled ] && [ "$state" != completed ]; then
            fail_later "round $round: job $id ($file, cancelled) ended '$state'"
        fi
        prn=$za_work/out/$printer/r$round-j$i.prn
        if [ "$state" = completed ] || [ -s "$prn" ]; then
            "$inspect" "$prn" >"$za_work/ipptool/r$round-j$i-inspect.txt" 2>&1 ||
                fail_later "round $round: job $id ($file, $state): the inspector rejects its stream"
        fi
    done <"$za_work/round-$round.txt"
    echo "round $round: $made jobs made, $refused PWG raster jobs refused as busy, $printed printed, $cancelled cancelled, $((SECONDS - started)) s"
done

# The server answers and runs; the duplicate job threads it stopped and
# the cancels that came as a job started are counted for the record.
za_server_alive
timeout 10 ipptool -t "$(za_uri zz)" get-printer-attributes.test >/dev/null || fail_later "the server does not answer Get-Printer-Attributes"
echo "job threads ended as duplicates: $(grep -c 'Another thread has this job in hand' "$za_work/log/app.log" || true)"
echo "cancels that waited for a job's start: $(cat "$za_work"/log/app.log* | grep -c "Cancel waits for the job's start" || true)"
# It stops on SIGTERM with status 0 and, in a sanitizer build, no report.
kill -TERM "$za_server_pid"
for i in $(seq 1 150); do zz_running "$za_server_pid" || break; sleep 0.1; done
status=0
if zz_running "$za_server_pid"; then
    fail_later "the server still runs 15 s after SIGTERM"
else
    wait "$za_server_pid" || status=$?
    za_server_pid=
    [ "$status" -eq 0 ] || fail_later "the server ended with status $status on SIGTERM"
fi
# Its state was saved with the jobs of the last round.
last_id=$(awk '$3 != "-" { print $3 }' "$za_work/round-$rounds.txt" | sort -n | tail -1)
grep -qE "^Job( .*)? id=\"?$last_id\"?( |$)" "$za_work/state/app.state" ||
    fail_later "the saved state lacks job $last_id"
if grep -q 'Sanitizer' "$za_work/log/server-stdout.txt"; then
    fail_later "a sanitizer report: $(grep -m1 'Sanitizer' "$za_work/log/server-stdout.txt")"
fi
if [ ${#failures[@]} -gt 0 ]; then
    zz_fail "${#failures[@]} problem(s) in the burst; the first: ${failures[0]}"
fi
echo "PASS: $rounds rounds of $jobs_per_round jobs with cancels: every job ended, none started twice, the server answers"
