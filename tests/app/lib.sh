# Shell helpers for the printer application's tests: a private mount
# namespace, a server of its own on a loopback port with private folders,
# printers added with the app's own "add" subcommand, jobs through
# ipptool. Sourced by tests/app/*.sh.
#
# Every test runs in a mount namespace of its own with fresh /tmp and
# /run: the server's local socket (/run/zovozezuv-printer-app.sock as
# root) and anything a child writes to /tmp stay out of the real system
# and away from tests running beside it.

za_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# zz_fail, zz_running, zz_stop_pid, the private cupsd and test documents.
# shellcheck source=../cups/lib.sh
source "$za_lib_dir/../cups/lib.sh"
# A sanitizer build of the app: PAPPL's and libcups's own leaks are known.
export LSAN_OPTIONS=suppressions=$za_lib_dir/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
za_server_pid=
za_port=
za_app=

# za_isolate "$@": first thing in a test. As root, runs the test again in
# a private mount namespace with tmpfs on /tmp and /run (zz_private_tmp);
# skips the test (77) otherwise. The tree itself (the tests, the build
# folder given as the first argument) may lie below /tmp, as a clone for
# CI may: it stays visible at its own path.
za_isolate() {
    if [ -n "${ZA_ISOLATED:-}" ]; then return 0; fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: $(basename "$0") needs root (a private mount namespace)"
        exit 77
    fi
    export ZA_ISOLATED=1
    local script status=0
    script=$(realpath "$0")
    zz_private_tmp --run tmpfs "$(dirname "$script")/../.." "${1:-}" -- bash "$script" "$@" || status=$?
    exit "$status"
}

# za_work_begin NAME: the test's folder, under the build tree so that it
# outlives the namespace; kept when the test fails (or ZZ_KEEP is set).
za_work_begin() {
    za_work="$ZA_BUILD/app-tests/$1"
    rm -rf "$za_work"
    mkdir -p "$za_work"/{spool,state,out,log}
    trap za_work_end EXIT
}

za_work_end() {
    local status=$?
    za_server_stop
    if [ -n "${zz_cupsd_pid:-}" ]; then zz_cupsd_stop; fi
    if [ "$status" -eq 0 ] && [ -z "${ZZ_KEEP:-}" ]; then
        rm -rf "$za_work"
    else
        echo "the work folder stays for a look: $za_work (the server's log: $za_work/log/app.log)" >&2
    fi
}

# za_server_start APP PORT: the server on 127.0.0.1:PORT, every file it
# writes inside $za_work; waits until it takes connections on the port and
# on its local socket (which the client subcommands use: one that finds no
# socket starts a private server of its own).
za_server_start() {
    za_app=$1 za_port=$2
    "$za_app" server -o server-port="$za_port" -o listen-hostname=127.0.0.1 \
        -o spool-directory="$za_work/spool" -o state-file="$za_work/state/app.state" \
        -o log-file="$za_work/log/app.log" -o log-level=debug \
        >"$za_work/log/server-stdout.txt" 2>&1 &
    za_server_pid=$!
    local i
    for i in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$za_port") 2>/dev/null && [ -S /run/zovozezuv-printer-app.sock ]; then return 0; fi
        zz_running "$za_server_pid" || zz_fail "the server ended at start: $(cat "$za_work/log/server-stdout.txt")"
        sleep 0.1
    done
    zz_fail "the server did not take connections on port $za_port"
}

# za_server_stop: SIGTERM to the server started here, by its PID.
za_server_stop() {
    zz_stop_pid "$za_server_pid"
    za_server_pid=
}

# za_server_alive: the server still runs (no crash so far).
za_server_alive() {
    zz_running "$za_server_pid" || zz_fail "the server is gone; the end of its log:
$(tail -20 "$za_work/log/app.log")"
}

# za_add_printer NAME: a printer of the zovozezuv driver whose jobs land
# in $za_work/out/NAME/JOBNAME.prn.
za_add_printer() {
    mkdir -p "$za_work/out/$1"
    "$za_app" add -d "$1" -m zovozezuv -v "file://$za_work/out/$1" >"$za_work/log/add-$1.txt" 2>&1 ||
        zz_fail "add -d $1 failed: $(cat "$za_work/log/add-$1.txt")"
}

za_uri() { echo "ipp://localhost:$za_port/ipp/print/$1"; }

# za_job_attr NAME ID ATTR: one attribute of job ID on printer NAME.
za_job_attr() {
    ipptool -tv -d job_id="$2" "$(za_uri "$1")" "$za_lib_dir/get-job.test" 2>/dev/null |
        sed -n "s/^ *$3 ([^)]*) = //p" | head -1
}

# za_wait_job NAME ID SECONDS: waits until job ID has ended (completed,
# canceled or aborted) and prints its state.
za_wait_job() {
    local i state
    for i in $(seq 1 $(($3 * 10))); do
        state=$(za_job_attr "$1" "$2" job-state)
        case $state in completed|canceled|aborted) echo "$state"; return 0 ;; esac
        sleep 0.1
    done
    zz_fail "job $2 on $1 is still '$state' after $3 s"
}
