#!/usr/bin/env bash
# Printer application jobs past the document's own pages: PNG and JPEG
# images with two copies, collated and not, give two copies; a Cancel-Job
# while the app feeds the later collated copies ends the stream with the
# page in hand; a device that refuses the data fails the job.
#
#   test_app_jobs.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd)
app=$ZA_BUILD/zovozezuv-printer-app inspect=$ZA_BUILD/zovozezuv-inspect pages_tool=$ZA_BUILD/zovozezuv_app_pages
za_work_begin jobs
za_server_start "$app" 24380
za_add_printer zz
docs=$za_work/docs
mkdir -p "$docs"

# send FILE NAME COPIES MDH [PRINTER]: Print-Job of FILE as job NAME, A4
# one-sided, and the wait until it has ended; its id is then $job_id.
send() {
    ipptool -tv -d copies="$3" -d sides=one-sided -d mdh="$4" -d media=iso_a4_210x297mm -d source=auto \
        -d jobname="$2" -f "$1" "$(za_uri "${5:-zz}")" "$za_lib_dir/print-job-choices.test" \
        >"$za_work/ipptool-$2.txt" 2>&1 || true
    job_id=$(job_id_of "$2")
}

# job_id_of NAME: the id of job NAME that send() sent.
job_id_of() { sed -n 's/^ *job-id (integer) = //p' "$za_work/ipptool-$1.txt" | head -1; }

failures=0
report() {  # report NAME WHAT PROBLEM...
    local name=$1 what=$2
    shift 2
    if [ $# -eq 0 ]; then
        echo "ok   $name: $what"
    else
        failures=$((failures + 1))
        echo "FAIL $name: $what"
        printf '    %s\n' "$@"
    fi
}

# inspect_stream FILE: the inspector's report of FILE into $report_file, its
# record count into $records; false when it rejects the stream.
inspect_stream() {
    report_file=$za_work/report-$(basename "$1").txt
    records=0
    "$inspect" "$1" >"$report_file" 2>&1 || return 1
    records=$(grep -c '^record ' "$report_file" || true)
}

# --- Images with two copies ------------------------------------------------
# PAPPL calls the page callbacks once per copy for an image: the stream
# holds two copies of the page, not four.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r72 -g300x200 -sOutputFile="$docs/image.png" \
    -c '0 setgray 20 20 120 60 rectfill showpage'
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeggray -r72 -g300x200 -sOutputFile="$docs/image.jpg" \
    -c '0 setgray 20 20 120 60 rectfill showpage'
for image in image.png image.jpg; do
    for mdh in separate-documents-collated-copies separate-documents-uncollated-copies; do
        case $mdh in *-collated-*) word=Collate=True ;; *) word=Collate=False ;; esac
        name=${image%.*}-${image#*.}-${mdh#separate-documents-}
        send "$docs/$image" "$name" 2 "$mdh"
        state=$(za_job_attr zz "$job_id" job-state)
        out=$za_work/out/zz/$name.prn
        problems=()
        [ "$state" = completed ] || problems+=("the job ended '$state'")
        if inspect_stream "$out"; then
            [ "$records" -eq 2 ] || problems+=("$records page records, not 2")
            grep -q "^job params .*$word copies=1 jobId=$job_id\$" "$report_file" ||
                problems+=("the job record is not '$word': $(grep '^job params' "$report_file")")
            # Both copies are the one page, the second the last.
            [ "$(grep '^record ' "$report_file" | sed 's/.*datasize/datasize/' | sort -u | wc -l)" -eq 1 ] ||
                problems+=("the copies differ")
            grep -q '^record 2 .* lastpage 1 ' "$report_file" || problems+=("record 2 is not the last page")
        else
            problems+=("the inspector rejects the stream: $(head -3 "$report_file")")
        fi
        report "$image, 2 copies ${mdh#separate-documents-}" "$state, $records records" "${problems[@]}"
    done
done

# --- Cancel-Job during the later collated copies ---------------------------
# A printer on a socket whose reader the test holds: it takes the job
# record and two page records, then reads no more until the job is
# cancelled. A one-page document with 100 collated copies: from copy 2 on,
# the app feeds the copies itself. The socket's buffers take some of the
# 40 KB records before the app waits on the reader (10 to 20 seen), far
# from all 100: a replay that misses the cancel sends every copy.
listener_port=24381
python3 - "$listener_port" "$za_work/listener" <<'PY' &
import os, socket, struct, sys, time
port, work = int(sys.argv[1]), sys.argv[2]
os.makedirs(work, exist_ok=True)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.1", port))
s.listen(1)
open(f"{work}/listening", "w").close()
c, _ = s.accept()
data = bytearray()
def need(n):
    while len(data) < n:
        chunk = c.recv(65536)
        if not chunk:
            raise SystemExit("the stream ended early")
        data.extend(chunk)
# The job record: magic (16), size, text; then two page records: magic
# (16), firstpage, lastpage, datasize, pageno, data.
need(20)
at = 20 + struct.unpack_from("<i", data, 16)[0]
for _ in range(2):
    need(at + 32)
    at += 32 + struct.unpack_from("<i", data, at + 24)[0]
need(at)
open(f"{work}/paused", "w").close()
while not os.path.exists(f"{work}/resume"):
    time.sleep(0.01)
while True:
    chunk = c.recv(65536)
    if not chunk:
        break
    data.extend(chunk)
open(f"{work}/stream.prn", "wb").write(data)
PY
listener=$!
for i in $(seq 1 100); do [ -e "$za_work/listener/listening" ] && break; sleep 0.05; done
"$app" add -d held -m zovozezuv -v "socket://127.0.0.1:$listener_port" >"$za_work/log/add-held.txt" 2>&1 ||
    zz_fail "add -d held failed: $(cat "$za_work/log/add-held.txt")"
"$pages_tool" iso_a4_210x297mm 1 "$docs/one.pwg" 1 "$docs/unused.ras" >/dev/null
copies=100
send "$docs/one.pwg" cancel-later "$copies" separate-documents-collated-copies held &
sender=$!
for i in $(seq 1 600); do [ -e "$za_work/listener/paused" ] && break; sleep 0.05; done
problems=()
[ -e "$za_work/listener/paused" ] || problems+=("the listener never got two page records")
# PAPPL 1.3.1 now and then answers a request of one client with "printer-uri
# ... not found" while another's request for the same printer runs (here
# the sender's wait for the job's end): the cancel is asked again then.
for attempt in $(seq 1 20); do
    if ipptool -tv "$(za_uri held)" cancel-current-job.test >"$za_work/ipptool-cancel.txt" 2>&1; then
        break
    fi
    if ! grep -q 'client-error-not-found' "$za_work/ipptool-cancel.txt" || [ "$attempt" -eq 20 ]; then
        problems+=("cancel-current-job.test failed: $(grep -E 'FAIL|GOT' "$za_work/ipptool-cancel.txt" | head -3)")
        break
    fi
    echo "note: the cancel, attempt $attempt: $(grep -m1 'status-message=' "$za_work/ipptool-cancel.txt" || true)"
    sleep 0.1
done
touch "$za_work/listener/resume"
wait "$sender" || true
wait "$listener" || problems+=("the listener failed")
job_id=$(job_id_of cancel-later)
state=$(za_job_attr held "$job_id" job-state)
[ "$state" = canceled ] || problems+=("the job ended '$state'")
if inspect_stream "$za_work/listener/stream.prn"; then
    [ "$records" -ge 2 ] && [ "$records" -lt "$copies" ] || problems+=("$records records of $copies copies")
    grep '^record ' "$report_file" | tail -1 | grep -q 'lastpage 1' || problems+=("the last record has no last-page flag")
    [ "$(grep -c 'lastpage 1' "$report_file")" -eq 1 ] || problems+=("more than one record has the last-page flag")
else
    problems+=("the inspector rejects the stream: $(grep -E '^error' "$report_file" | head -3)")
fi
report "Cancel-Job during the later collated copies" "$state, $records records of $copies" "${problems[@]}"

# --- A device that refuses the data ----------------------------------------
# PAPPL keeps a write smaller than its device buffer and writes it later
# without returning the failure: a white page's stream (a few hundred
# bytes) reaches the device only as the job ends, and must fail the job as
# a page's 40 KB do. A raw printer stream goes the same way. A socket
# printer whose listener resets the connection as it comes fails its
# writes with EPIPE or ECONNRESET (and must not take the server along).
write_failed="The printer stream could not be written to the device."
raw_failed="The job's file could not be sent to the device."
"$pages_tool" iso_a4_210x297mm 0 "$docs/white.pwg" 0 "$docs/unused.ras" >/dev/null
send "$docs/white.pwg" white-stream 1 separate-documents-collated-copies
cp "$za_work/out/zz/white-stream.prn" "$docs/white.prn"
"$app" add -d full -m zovozezuv -v file:///dev/full >"$za_work/log/add-full.txt" 2>&1 ||
    zz_fail "add -d full failed: $(cat "$za_work/log/add-full.txt")"
reset_port=24382
python3 - "$reset_port" "$za_work/reset" <<'PY' &
import os, socket, struct, sys
port, work = int(sys.argv[1]), sys.argv[2]
os.makedirs(work, exist_ok=True)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(1)
open(f"{work}/listening", "w").close()
c, _ = s.accept()
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.close()  # a reset, not an orderly end
PY
resetter=$!
for i in $(seq 1 100); do [ -e "$za_work/reset/listening" ] && break; sleep 0.05; done
"$app" add -d reset -m zovozezuv -v "socket://127.0.0.1:$reset_port" >"$za_work/log/add-reset.txt" 2>&1 ||
    zz_fail "add -d reset failed: $(cat "$za_work/log/add-reset.txt")"

# name | printer | document | copies | expected job-state-message
cases=(
    "/dev/full, a white page (held in PAPPL's buffer)|full|white.pwg|1|$write_failed"
    "/dev/full, a page of 40 KB|full|one.pwg|1|$write_failed"
    "/dev/full, a raw printer stream of a white page|full|white.prn|1|$raw_failed"
    "a socket whose listener resets the connection, 40 copies|reset|one.pwg|40|$write_failed"
)
n=0
for case in "${cases[@]}"; do
    IFS='|' read -r name printer doc copies want <<<"$case"
    n=$((n + 1))
    if [ "${doc##*.}" = prn ]; then
        ipptool -tv -d format=application/vnd.zovozezuv -f "$docs/$doc" "$(za_uri "$printer")" \
            "$za_lib_dir/print-job-format.test" >"$za_work/ipptool-refused-$n.txt" 2>&1 || true
        job_id=$(job_id_of "refused-$n")
        [ -z "$job_id" ] || za_wait_job "$printer" "$job_id" 30 >/dev/null
    else
        send "$docs/$doc" "refused-$n" "$copies" separate-documents-uncollated-copies "$printer"
    fi
    state=$(za_job_attr "$printer" "$job_id" job-state)
    message=$(za_job_attr "$printer" "$job_id" job-state-message)
    problems=()
    [ -n "$job_id" ] || problems+=("no job: $(grep -E 'FAIL|GOT|status' "$za_work/ipptool-refused-$n.txt" | head -3)")
    [ "$state" = aborted ] || problems+=("the job ended '$state'")
    [ "$message" = "$want" ] || problems+=("job-state-message '$message'")
    report "$name" "$state, '$message'" "${problems[@]}"
done
wait "$resetter" || echo "note: the resetting listener ended $?"

za_server_alive
[ "$failures" -eq 0 ] || zz_fail "$failures checks failed"
echo "images with copies, a cancel during later copies and a refusing device all ended as they should"
