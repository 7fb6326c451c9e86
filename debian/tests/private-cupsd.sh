# A private cupsd for the tests of the installed packages, sourced by them.
# It runs the system's filters, the installed zovozezuv among them, from
# the system's ServerBin (/usr/lib/cups), lists the system's PPDs and
# keeps everything else (configuration, queues, spool, logs, its socket)
# in a folder of its own; filters run as lp, as under the system's cupsd.
# The only state kept is that folder (work) and the PID of the cupsd.

work=
cupsd_pid=

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# cupsd_start: makes the folder, writes cupsd.conf and cups-files.conf,
# starts cupsd in the foreground in the background, waits until it answers
# and sets CUPS_SERVER for the clients. A trap stops cupsd at exit and
# removes the folder, unless the test failed or ZZ_KEEP is set.
cupsd_start() {
    local d i
    work=$(mktemp -d /tmp/zz-installed.XXXXXX)
    trap cupsd_end EXIT
    # Filters run as lp: they read the queue's PPD under the folder.
    chmod 0755 "$work"
    for d in etc etc/ppd spool spool/tmp cache state log; do mkdir -p "$work/$d"; done
    cat >"$work/cups-files.conf" <<EOF
ServerRoot $work/etc
ServerBin /usr/lib/cups
DataDir /usr/share/cups
RequestRoot $work/spool
TempDir $work/spool/tmp
CacheDir $work/cache
StateDir $work/state
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
Printcap $work/printcap
FileDevice Yes
User lp
Group lp
SystemGroup root
EOF
    cat >"$work/cupsd.conf" <<EOF
LogLevel debug
MaxLogSize 0
Listen $work/cupsd.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
PreserveJobHistory Yes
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
    cupsd -t -c "$work/cupsd.conf" -s "$work/cups-files.conf" >"$work/log/check.txt" 2>&1 ||
        fail "cupsd -t refuses the configuration: $(cat "$work/log/check.txt")"
    cupsd -f -c "$work/cupsd.conf" -s "$work/cups-files.conf" >"$work/log/stdout.txt" 2>&1 &
    cupsd_pid=$!
    export CUPS_SERVER=$work/cupsd.sock
    for i in $(seq 1 100); do
        if [ -S "$work/cupsd.sock" ] && lpstat -r >/dev/null 2>&1; then return 0; fi
        kill -0 "$cupsd_pid" 2>/dev/null || fail "cupsd ended at start: $(tail -5 "$work/log/error_log" 2>/dev/null)"
        sleep 0.1
    done
    fail "cupsd does not answer on $work/cupsd.sock"
}

cupsd_end() {
    local status=$? i
    if [ -n "$cupsd_pid" ]; then
        kill -TERM "$cupsd_pid" 2>/dev/null || true
        for i in $(seq 1 100); do
            kill -0 "$cupsd_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$cupsd_pid" 2>/dev/null || true
        wait "$cupsd_pid" 2>/dev/null || true
    fi
    if [ "$status" -eq 0 ] && [ -z "${ZZ_KEEP:-}" ]; then
        rm -rf "$work"
    else
        echo "the folder of the private cupsd stays for a look: $work (its log: $work/log/error_log)" >&2
    fi
}

# installed_version PACKAGE: the version dpkg has installed.
installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || fail "$1 is not installed"
}

# model_line URI: lpinfo -m's line for the model URI ("URI NICKNAME").
model_line() {
    lpinfo -m | awk -v uri="$1" '$1 == uri' || true
}

# add_queue NAME DEVICE-URI LPADMIN-ARGS...: adds an enabled queue.
# lpadmin warns that PPD drivers are deprecated; only a failure counts.
add_queue() {
    local name=$1 uri=$2 out
    shift 2
    out=$(lpadmin -p "$name" -E -v "$uri" "$@" 2>&1) || true
    lpstat -p "$name" >/dev/null 2>&1 || fail "lpadmin could not add queue $name: $out"
}
