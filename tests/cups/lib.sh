# Shell helpers for running the zovozezuv filter through the real CUPS:
# a private ServerBin, a cups-files.conf for cupsfilter, a private cupsd,
# and test documents. Sourced by tests/cups/*.sh, tests/app/lib.sh,
# bench/chain.sh and scripts/demo.sh; sourcing it only defines functions
# and variables.
# Functions take the paths they work on; the only state kept is the PID of
# the cupsd started here and, in a cupsd test, its work folder (zz_work).

zz_system_serverbin=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
zz_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
zz_cupsd_pid=

zz_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# zz_need_root: skips the test (CTest's SKIP_RETURN_CODE 77) unless it
# runs as root, which CUPS needs to trust a private ServerBin and to start
# cupsd with filters running as lp.
zz_need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: $(basename "$0") needs root"
        exit 77
    fi
}

# zz_private_tmp [--run] TMP KEEP... -- COMMAND...
# Runs COMMAND in a mount namespace of its own whose /tmp is TMP: a folder
# bound over /tmp, or "tmpfs" for a fresh tmpfs (mode 1777); with --run a
# fresh tmpfs on /run as well. A KEEP folder below the old /tmp (the tree
# or its build, as a clone for CI may be) is bound back into the new /tmp
# at its own path, so COMMAND finds it where it was; KEEP folders that are
# empty, missing or elsewhere need nothing. Returns COMMAND's status.
zz_private_tmp() {
    local run=0 tmp dir outer='' status=0
    local keep=()
    if [ "${1:-}" = --run ]; then
        run=1
        shift
    fi
    tmp=$1
    shift
    [ "$tmp" = tmpfs ] || tmp=$(realpath "$tmp")
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        dir=$1
        shift
        if [ -n "$dir" ] && [ -d "$dir" ]; then
            dir=$(realpath "$dir")
            case $dir in /tmp/*) keep+=("$dir") ;; esac
        fi
    done
    [ $# -gt 1 ] || zz_fail "zz_private_tmp: no command after --"
    shift
    [ ${#keep[@]} -eq 0 ] || outer=$(mktemp -d /var/tmp/zz-outer-tmp.XXXXXX)
    unshare -m --propagation private bash -c '
        tmp=$1 run=$2 outer=$3 n=$4
        shift 4
        keep=("${@:1:n}")
        shift "$n"
        if [ -n "$outer" ]; then mount --rbind /tmp "$outer" || exit 1; fi
        if [ "$tmp" = tmpfs ]; then
            mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
        else
            mount --bind "$tmp" /tmp || exit 1
        fi
        if [ "$run" = 1 ]; then mount -t tmpfs -o mode=0755 tmpfs /run || exit 1; fi
        for d in "${keep[@]}"; do
            mkdir -p "$d" && mount --rbind "$outer${d#/tmp}" "$d" || exit 1
        done
        exec "$@"' zz-private-tmp "$tmp" "$run" "$outer" "${#keep[@]}" "${keep[@]}" "$@" || status=$?
    [ -z "$outer" ] || rmdir "$outer"
    return "$status"
}

# zz_make_serverbin DIR FILTER
# A ServerBin of symlinks to the system's filters, backends and helpers,
# with FILTER copied in as filter/zovozezuv. cupsfilter and cupsd run only
# filters that root owns in folders nobody else can write, so DIR and what
# it holds are root's, 0755.
zz_make_serverbin() {
    local dir=$1 filter=$2 f sub
    mkdir -p "$dir/filter" "$dir/backend"
    chmod 0755 "$dir" "$dir/filter" "$dir/backend"
    for f in "$zz_system_serverbin"/filter/*; do
        [ "$(basename "$f")" = zovozezuv ] && continue
        ln -sf "$f" "$dir/filter/"
    done
    for f in "$zz_system_serverbin"/backend/*; do ln -sf "$f" "$dir/backend/"; done
    for sub in daemon cgi-bin notifier monitor driver; do
        [ -e "$zz_system_serverbin/$sub" ] && ln -sfn "$zz_system_serverbin/$sub" "$dir/$sub"
    done
    install -m 0755 "$filter" "$dir/filter/zovozezuv"
    if [ "$(id -u)" -eq 0 ]; then chown -R -h root:root "$dir"; fi
}

# zz_cupsfilter_conf FILE SERVERBIN
# A cups-files.conf that points cupsfilter at SERVERBIN.
zz_cupsfilter_conf() {
    cat >"$1" <<EOF
ServerRoot /etc/cups
ServerBin $2
DataDir /usr/share/cups
EOF
}

# zz_make_pdf OUT PAGES [dense]
# A PDF of PAGES A4 pages. Page N says "Page N" and carries N black bars
# down the column at x = 450 pt (3750 px at 600 dpi), so that a decoded
# page tells which page of the document it is. "dense" fills every page
# with a hatch, for jobs that must take a while.
zz_make_pdf() {
    local out=$1 pages=$2 dense=${3:-}
    local ps=${out%.pdf}.ps
    {
        echo '%!PS-Adobe-3.0'
        echo "%%Pages: $pages"
        echo '<< /PageSize [595 842] >> setpagedevice'
        echo "/dense $([ "$dense" = dense ] && echo true || echo false) def"
        echo "1 1 $pages {"
        echo '  /n exch def'
        echo '  dense { 0.4 setlinewidth 0 3 842 { /y exch def 0 y moveto 595 y 300 sub lineto } for stroke } if'
        echo '  /Helvetica-Bold findfont 48 scalefont setfont'
        echo '  72 740 moveto (Page ) show n 10 string cvs show'
        echo '  /Helvetica findfont 12 scalefont setfont'
        echo '  72 700 moveto (zovozezuv test document, printed through CUPS) show'
        echo '  1 1 n { /k exch def 420 680 k 30 mul sub 60 15 rectfill } for'
        echo '  showpage'
        echo '} for'
    } >"$ps"
    ps2pdf -dPDFSETTINGS=/prepress "$ps" "$out" || zz_fail "ps2pdf could not make $out"
    rm -f "$ps"
}

# zz_cupsd_start DIR SERVERBIN
# Writes cupsd.conf and cups-files.conf into DIR, with every folder and
# log of the scheduler under DIR and its socket at DIR/cupsd.sock, starts
# cupsd in the foreground in the background and waits until it answers.
# Sets CUPS_SERVER for the clients and zz_cupsd_pid for zz_cupsd_stop.
zz_cupsd_start() {
    local dir=$1 serverbin=$2 d
    # Filters run as lp: they must reach the ServerBin, the PPD and TempDir.
    chmod 0755 "$dir"
    for d in etc etc/ppd spool spool/tmp cache state log; do mkdir -p "$dir/$d"; done
    install -m 0644 "$zz_lib_dir/lsan.supp" "$dir/lsan.supp"
    cat >"$dir/cups-files.conf" <<EOF
ServerRoot $dir/etc
ServerBin $serverbin
DataDir /usr/share/cups
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
Printcap $dir/printcap
FileDevice Yes
User lp
Group lp
SystemGroup root
# For a sanitizer build of the filter: a leak inside libcups.
SetEnv LSAN_OPTIONS suppressions=$dir/lsan.supp
EOF
    cat >"$dir/cupsd.conf" <<EOF
LogLevel debug
# The tests read the whole log: never rotate it.
MaxLogSize 0
Listen $dir/cupsd.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
PreserveJobHistory Yes
PreserveJobFiles No
JobKillDelay 10
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    cupsd -t -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd-check.txt" 2>&1 ||
        zz_fail "cupsd -t refused the configuration: $(cat "$dir/log/cupsd-check.txt")"
    cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd-stdout.txt" 2>&1 &
    zz_cupsd_pid=$!
    export CUPS_SERVER=$dir/cupsd.sock
    local i
    for i in $(seq 1 100); do
        if [ -S "$dir/cupsd.sock" ] && lpstat -r >/dev/null 2>&1; then return 0; fi
        zz_running "$zz_cupsd_pid" || zz_fail "cupsd ended at start: $(tail -5 "$dir/log/error_log" 2>/dev/null)"
        sleep 0.1
    done
    zz_fail "cupsd did not answer on $dir/cupsd.sock"
}

# zz_running PID: the process runs (a zombie child of ours has ended).
zz_running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ -n $state && $state != Z* ]]
}

# zz_stop_pid PID: stops the process PID that this shell started: SIGTERM,
# up to 10 s for it to end, then SIGKILL; reaps it. Nothing for an empty PID.
zz_stop_pid() {
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do
        zz_running "$1" || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# zz_cupsd_stop: stops the cupsd that zz_cupsd_start started, by its PID.
zz_cupsd_stop() {
    zz_stop_pid "$zz_cupsd_pid"
    zz_cupsd_pid=
}

# zz_submit QUEUE FILE LP-ARGS...: submits a job, prints its id.
zz_submit() {
    local queue=$1 file=$2 out
    shift 2
    out=$(lp -d "$queue" "$@" "$file") || zz_fail "lp -d $queue $* $file: $out"
    out=${out#request id is "$queue"-}
    echo "${out%% *}"
}

# zz_job_state DIR ID: the job's job-state keyword, asked with ipptool on
# the socket of the cupsd in DIR.
zz_job_state() {
    local sock
    sock=$(printf '%s' "$1/cupsd.sock" | sed 's|/|%2F|g')
    ipptool -tv "ipp://$sock/jobs/$2" get-job-attributes.test 2>/dev/null |
        sed -n 's/^ *job-state (enum) = //p'
}

# zz_wait_job DIR ID SECONDS STATE...: waits until the job is in one of
# the STATEs and prints it; fails after SECONDS.
zz_wait_job() {
    local dir=$1 id=$2 seconds=$3 state want i
    shift 3
    for i in $(seq 1 $((seconds * 10))); do
        state=$(zz_job_state "$dir" "$id")
        for want in "$@"; do
            if [ "$state" = "$want" ]; then
                echo "$state"
                return 0
            fi
        done
        sleep 0.1
    done
    zz_fail "job $id is still '$state' after ${seconds}s, not $*; its log:
$(zz_job_log "$dir" "$id" | tail -20)"
}

# zz_job_log DIR ID: the lines of cupsd's error_log about job ID.
zz_job_log() {
    grep -F "[Job $2] " "$1/log/error_log" || true
}

# zz_wait_log DIR ID SECONDS TEXT: waits until the job's log holds TEXT;
# fails at once when the job stops on a filter error instead.
zz_wait_log() {
    local i log
    for i in $(seq 1 $(($3 * 10))); do
        log=$(zz_job_log "$1" "$2")
        grep -qF -- "$4" <<<"$log" && return 0
        if grep -q "Job stopped due to filter errors" <<<"$log"; then
            zz_fail "job $2 stopped on a filter error before it logged '$4':
$(grep '^E ' <<<"$log")"
        fi
        sleep 0.1
    done
    zz_fail "job $2 logged no '$4' within ${3}s"
}

# zz_cupsd_test_begin FILTER: the frame of a test with a private cupsd.
# Makes the work folder (zz_work), its ServerBin with FILTER, starts cupsd
# and sets a trap that stops it, removes the spool directory and, when the
# test passed, the work folder. The spool directory is removed first too,
# so that a root-owned one left by other tests can't meet the lp-run jobs.
zz_cupsd_test_begin() {
    zz_work=$(mktemp -d /tmp/zz-cupsd.XXXXXX)
    trap zz_cupsd_test_end EXIT
    rm -rf /tmp/marisdal
    zz_make_serverbin "$zz_work/serverbin" "$1"
    mkdir -p "$zz_work/out"
    zz_cupsd_start "$zz_work" "$zz_work/serverbin"
}

zz_cupsd_test_end() {
    local status=$?
    zz_cupsd_stop
    rm -rf /tmp/marisdal
    if [ "$status" -eq 0 ] && [ -z "${ZZ_KEEP:-}" ]; then
        rm -rf "$zz_work"
    else
        echo "the work folder stays for a look: $zz_work (cupsd's log: $zz_work/log/error_log)" >&2
    fi
}

# zz_add_queue NAME PPD [LPADMIN-ARGS...]: a queue printing into
# $zz_work/out/NAME.prn.
zz_add_queue() {
    local name=$1 ppd=$2 out
    shift 2
    # lpadmin -P warns that PPD drivers are deprecated; only a failure counts.
    out=$(lpadmin -p "$name" -E -v "file://$zz_work/out/$name.prn" -P "$ppd" "$@" 2>&1) || true
    lpstat -p "$name" >/dev/null 2>&1 || zz_fail "lpadmin could not add queue $name: $out"
}
