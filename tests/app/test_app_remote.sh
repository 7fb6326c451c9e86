#!/usr/bin/env bash
# Administration from another machine: a server in a network namespace
# of the test's own, reached over a veth pair from a second namespace
# (also the test's own), is administered by no unauthenticated client
# there, while printing from there works.
#
# For each attempt from the other side (unauthenticated): the web form of
# the printer's defaults (POST /zz/printing) and the web form that adds a
# printer (POST /addprinter, a file: and a socket: device), IPP
# Set-Printer-Attributes, Create-Printer (file: and socket:),
# Delete-Printer, Pause-Printer, Resume-Printer, and Cancel-Job and
# Cancel-Jobs of another user's held job. Each is refused, and the
# printer, its defaults, the printers and the job are seen unchanged
# through the local socket afterwards. The same IPP requests from the
# server's own loopback succeed (a server without auth-service takes
# loopback clients as administrators, as PAPPL does), except a printer on
# a file: device, which only the local socket makes. With auth-service
# and admin-group set, as the packaged service runs, loopback clients too
# are refused until they authenticate, and the local socket still
# administers.
#
# Web requests go without an Accept-Language header.
#
#   test_app_remote.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd)
app=$ZA_BUILD/zovozezuv-printer-app
ops=$za_lib_dir/admin
za_work_begin remote

srv_ns=zzsrv$$ cli_ns=zzcli$$
srv_ip=10.231.0.1 cli_ip=10.231.0.2
socket_uri='ipp://%2Frun%2Fzovozezuv-printer-app.sock'

remote_end() {
    local status=$?
    set +e
    (exit "$status")
    za_work_end
    ip netns del "$cli_ns" 2>/dev/null
    ip netns del "$srv_ns" 2>/dev/null
    exit "$status"
}
trap remote_end EXIT

# ipptool keeps the certificates it has seen (trust on first use) in
# /etc/cups/ssl as root: a folder of the test's own in its mount namespace.
if [ -d /etc/cups/ssl ]; then mount -t tmpfs -o mode=0755 tmpfs /etc/cups/ssl; fi
ip netns add "$srv_ns"
ip netns add "$cli_ns"
ip link add "zz$$s" type veth peer name "zz$$c"
ip link set "zz$$s" netns "$srv_ns"
ip link set "zz$$c" netns "$cli_ns"
ip -n "$srv_ns" addr add "$srv_ip/24" dev "zz$$s"
ip -n "$cli_ns" addr add "$cli_ip/24" dev "zz$$c"
for ns in "$srv_ns" "$cli_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$srv_ns" link set "zz$$s" up
ip -n "$cli_ns" link set "zz$$c" up

on_server() { ip netns exec "$srv_ns" "$@"; }
on_client() { ip netns exec "$cli_ns" "$@"; }

# start_server PORT OPTIONS...: the server on every address of the
# server's namespace, its folders in $za_work (the state kept from one
# server to the next).
start_server() {
    local port=$1 i
    shift
    za_app=$app za_port=$port
    mkdir -p "$za_work/spool" "$za_work/state"
    # nsenter runs the server itself (ip netns exec would be its parent).
    nsenter --net="/run/netns/$srv_ns" "$app" server -o server-port="$port" \
        -o spool-directory="$za_work/spool" -o state-file="$za_work/state/app.state" \
        -o log-file="$za_work/log/app-$port.log" -o log-level=debug "$@" \
        >"$za_work/log/server-$port.txt" 2>&1 &
    za_server_pid=$!
    for i in $(seq 1 100); do
        if on_server bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null &&
            [ -S /run/zovozezuv-printer-app.sock ]; then
            return 0
        fi
        zz_running "$za_server_pid" || zz_fail "the server ended at start: $(cat "$za_work/log/server-$port.txt")"
        sleep 0.1
    done
    zz_fail "the server did not take connections on port $port"
}

# ipp SIDE OP VARS...: ipptool's OP.test from SIDE (client: the other
# namespace; loopback: the server's own; socket: the local socket); its
# output in $za_work/log/ipp.txt, its status returned.
ipp() {
    local side=$1 op=$2 host
    shift 2
    case $side in
    client) host=$srv_ip:$za_port ;;
    loopback) host=127.0.0.1:$za_port ;;
    socket) host=$socket_uri ;;
    esac
    [ "$side" = socket ] || host=ipp://$host
    local runner=on_server target=$host/ipp/print/zz
    [ "$side" = client ] && runner=on_client
    case $op in create-printer | delete-printer) target=$host/ipp/system ;; esac
    $runner ipptool -tv -T 20 -d system_uri="$host/ipp/system" -d requester=mallory -d location="moved by $side" "$@" \
        "$target" "$ops/$op.test" >"$za_work/log/ipp.txt" 2>&1
}

# The status an ipptool run got, for the log of the test.
got() {
    sed -n 's/.*EXPECTED: STATUS successful-ok (got \(.*\))$/\1/p; s/.*\(Unable to\|Bad\|Forbidden\|Unauthorized\)\(.*\)/\1\2/p' \
        "$za_work/log/ipp.txt" | head -1
}

# refused SIDE OP VARS...: the request fails.
refused() {
    local side=$1 op=$2
    if ipp "$@"; then
        zz_fail "$op from $side succeeded: $(tail -20 "$za_work/log/ipp.txt")"
    fi
    echo "ok   $op from $side refused: $(got)"
}

# allowed SIDE OP VARS...: the request succeeds.
allowed() {
    local side=$1 op=$2
    ipp "$@" || zz_fail "$op from $side failed: $(grep -E 'EXPECTED|status-message|Unable' "$za_work/log/ipp.txt" | head -5)"
    echo "ok   $op from $side done"
}

# printer_attr SIDE ATTR: a printer attribute of zz, through SIDE.
printer_attr() {
    local host=$socket_uri
    [ "$1" = loopback ] && host=ipp://127.0.0.1:$za_port
    on_server ipptool -tv "$host/ipp/print/zz" get-printer-attributes.test 2>/dev/null |
        sed -n "s/^ *$2 ([^)]*) = //p" | head -1
}

printers() { "$app" printers 2>&1 | sort | tr '\n' ' '; }

# web_post SCHEME PATH FORM: a form POSTed from the other side, with the
# session token of the printer's defaults page when it gets one; prints
# the HTTP status.
web_post() {
    local base=$1://$srv_ip:$za_port token
    shift
    token=$(on_client curl -sk --max-time 20 "$base/zz/printing" |
        sed -n 's/.*name="session" value="\([^"]*\)".*/\1/p' | head -1)
    on_client curl -sk --max-time 20 -o "$za_work/log/web.html" -w '%{http_code}' \
        --data "session=${token:-none}&$2" "$base$1"
}

# web_refused PATH FORM: refused over http and https.
web_refused() {
    local code scheme
    for scheme in http https; do
        code=$(web_post "$scheme" "$1" "$2")
        case $code in
        2* | 3* | 000) zz_fail "POST $1 ($2) from the other side over $scheme got HTTP $code" ;;
        esac
        echo "ok   POST $1 from the other side over $scheme refused: HTTP $code"
    done
}

pages_tool=$ZA_BUILD/zovozezuv_app_pages
"$pages_tool" iso_a4_210x297mm 1 "$za_work/doc.pwg" 1 "$za_work/unused.ras" >/dev/null
# A file of root's that a file: device would write to.
secret=$za_work/secret
echo "root's own" >"$secret"
chmod 0600 "$secret"

# attempts_from_client: every unauthenticated administration from the
# other side is refused and changes nothing; printing from there works.
attempts_from_client() {
    local before_orient before_location before_printers job state
    before_orient=$(printer_attr socket orientation-requested-default)
    before_location=$(printer_attr socket printer-location)
    before_printers=$(printers)
    # Another user's job, held on the printer, its document not sent.
    allowed socket held-job -d requester=alice
    job=$(sed -n 's/^ *job-id (integer) = //p' "$za_work/log/ipp.txt" | head -1)

    web_refused /zz/printing "orientation-requested=4&print-scaling=none"
    web_refused /zz/config "location=moved+from+the+web"
    web_refused /addprinter "printer_name=webfile&driver_name=zovozezuv&device_uri=file://$secret"
    web_refused /addprinter "printer_name=websocket&driver_name=zovozezuv&device_uri=socket://$cli_ip:9100"
    refused client set-defaults
    refused client create-printer -d name=ippfile -d device="file://$secret"
    refused client create-printer -d name=ippsocket -d device="socket://$cli_ip:9100"
    refused client delete-printer -d printer_id="$(printer_attr socket printer-id)"
    refused client pause-printer
    refused client cancel-job -d job_id="$job"
    refused client cancel-jobs

    [ "$(printer_attr socket orientation-requested-default)" = "$before_orient" ] ||
        zz_fail "the default orientation changed: $(printer_attr socket orientation-requested-default)"
    [ "$(printer_attr socket printer-location)" = "$before_location" ] ||
        zz_fail "the location changed: $(printer_attr socket printer-location)"
    [ "$(printers)" = "$before_printers" ] || zz_fail "the printers changed: '$(printers)', not '$before_printers'"
    state=$(za_job_attr_via "$job" job-state)
    case $state in pending | pending-held) ;; *) zz_fail "alice's job $job is '$state', not pending" ;; esac
    [ "$(cat "$secret")" = "root's own" ] || zz_fail "$secret was written"
    [ "$(printer_attr socket printer-state)" = idle ] || zz_fail "the printer is '$(printer_attr socket printer-state)'"

    # Paused through the local socket, the printer stays paused for a
    # Resume-Printer from the other side.
    allowed socket pause-printer
    refused client resume-printer
    [ "$(printer_attr socket printer-state)" = stopped ] || zz_fail "the printer was resumed from the other side"
    allowed socket resume-printer
    # Alice's own job is hers to cancel, from the other side too.
    allowed client cancel-job -d job_id="$job" -d requester=alice
    state=$(za_job_attr_via "$job" job-state)
    [ "$state" = canceled ] || zz_fail "alice's job $job is '$state' after her Cancel-Job"

    # Printing from the other side works, over TLS: upgraded (RFC 2817,
    # as IPP Everywhere clients do when the server asks) and ipps.
    local how
    for how in "-E ipp" "-S ipps"; do
        set -- $how
        on_client ipptool -tv "$1" -T 30 -f "$za_work/doc.pwg" "$2://$srv_ip:$za_port/ipp/print/zz" print-job.test \
            >"$za_work/log/print-remote.txt" 2>&1 ||
            zz_fail "printing from the other side ($2) failed: $(grep -E 'EXPECTED|status-message|Unable' "$za_work/log/print-remote.txt" | head -5)"
        job=$(sed -n 's/^ *job-id (integer) = //p' "$za_work/log/print-remote.txt" | head -1)
        state=$(za_wait_job_via "$job" 60)
        [ "$state" = completed ] || zz_fail "the job from the other side ($2) ended '$state'"
        echo "ok   printed from the other side over $2 (TLS): job $job completed"
    done
    # Create-Job, Send-Document and Get-Job-Attributes of its own job.
    on_client ipptool -t -E -T 30 -f "$za_work/doc.pwg" "ipp://$srv_ip:$za_port/ipp/print/zz" create-job.test \
        >"$za_work/log/create-remote.txt" 2>&1 ||
        zz_fail "create-job.test from the other side failed: $(grep -E 'FAIL|EXPECTED|GOT' "$za_work/log/create-remote.txt" | head -5)"
    on_client ipptool -t -E -d job_id="$job" -d user=root "ipp://$srv_ip:$za_port/ipp/print/zz" "$za_lib_dir/get-job.test" \
        >"$za_work/log/get-job-remote.txt" 2>&1 ||
        zz_fail "Get-Job-Attributes from the other side failed: $(grep -E 'FAIL|EXPECTED|GOT' "$za_work/log/get-job-remote.txt" | head -5)"
    echo "ok   Create-Job and Send-Document, Get-Job-Attributes from the other side"
}

za_job_attr_via() {
    on_server ipptool -tv -d job_id="$1" -d user=root "$socket_uri/ipp/print/zz" "$za_lib_dir/get-job.test" 2>/dev/null |
        sed -n "s/^ *$2 ([^)]*) = //p" | head -1
}

za_wait_job_via() {
    local i state=
    for i in $(seq 1 $(($2 * 10))); do
        state=$(za_job_attr_via "$1" job-state)
        case $state in completed | canceled | aborted) break ;; esac
        sleep 0.1
    done
    echo "$state"
}

echo "== a server without auth-service (port 24300)"
start_server 24300
za_add_printer zz
attempts_from_client
# From the server's own loopback the same requests are an administrator's,
# save the file: device.
allowed loopback set-defaults
allowed loopback create-printer -d name=ippsocket -d device="socket://$cli_ip:9100"
refused loopback create-printer -d name=ippfile -d device="file://$secret"
grep -qF "A printer on 'file://$secret' refused: printers on file: devices are made only through the local socket" \
    "$za_work/log/app-24300.log" ||
    zz_fail "the log does not say why the file: device was refused"
allowed loopback pause-printer
allowed loopback resume-printer
case " $(printers) " in *" ippfile "*) zz_fail "printer ippfile was made" ;; esac
[ "$(cat "$secret")" = "root's own" ] || zz_fail "$secret was written"
za_server_alive
za_server_stop

echo "== a server with auth-service and admin-group, as the service runs (port 24301)"
start_server 24301 -o auth-service=zovozezuv-test-nobody -o admin-group=lpadmin
attempts_from_client
refused loopback set-defaults
refused loopback pause-printer
refused loopback delete-printer -d printer_id="$(printer_attr socket printer-id)"
allowed socket set-defaults
allowed socket delete-printer -d printer_id="$(printer_attr socket printer-id)"
case " $(printers) " in *" zz "*) zz_fail "Delete-Printer through the local socket left zz: $(printers)" ;; esac
za_server_alive
za_server_stop

# An administrator who authenticates: a PAM service of the test's own (the
# password "zz-secret" for every user, checked by a script), admin group
# root. Root pauses and resumes the printer over IPP from the other side
# (over TLS) and from loopback; daemon, not in the group, and a wrong
# password are refused.
echo "== authenticated administrators (port 24303)"
mount -t tmpfs -o mode=0755 tmpfs /etc/pam.d
printf '#!/bin/sh\nread -r password\n[ "$password" = zz-secret ]\n' >"$za_work/check-password"
chmod 0755 "$za_work/check-password"
printf 'auth required pam_exec.so expose_authtok quiet %s\naccount required pam_permit.so\n' \
    "$za_work/check-password" >/etc/pam.d/zovozezuv-test
start_server 24303 -o auth-service=zovozezuv-test -o admin-group=root
za_add_printer zz

# ipp_as SIDE CREDENTIALS OPERATION: "HTTP-STATUS IPP-STATUS" of the
# operation sent with those credentials.
ipp_as() {
    local url=https://$srv_ip:$za_port runner=on_client
    [ "$1" = loopback ] && url=http://127.0.0.1:$za_port runner=on_server
    $runner /usr/bin/python3 "$ops/send_ipp.py" "$url/ipp/print/zz" "ipp://localhost:$za_port/ipp/print/zz" "$3" "$2"
}

for user in daemon:zz-secret root:wrong; do
    got=$(ipp_as client "$user" Pause-Printer)
    case $got in 401* | 403*) ;; *) zz_fail "Pause-Printer as $user from the other side got '$got'" ;; esac
    echo "ok   Pause-Printer as $user from the other side refused: HTTP ${got% *}"
done
[ "$(printer_attr socket printer-state)" = idle ] || zz_fail "the printer is '$(printer_attr socket printer-state)'"
for side in client loopback; do
    got=$(ipp_as "$side" root:zz-secret Pause-Printer)
    [ "$got" = "200 0x0000" ] || zz_fail "Pause-Printer as root from $side got '$got'"
    [ "$(printer_attr socket printer-state)" = stopped ] || zz_fail "root's Pause-Printer from $side did not pause zz"
    got=$(ipp_as "$side" root:zz-secret Resume-Printer)
    [ "$got" = "200 0x0000" ] || zz_fail "Resume-Printer as root from $side got '$got'"
    echo "ok   Pause-Printer and Resume-Printer as root (group root) from $side, authenticated"
done
za_server_alive
echo "all administration from the other side was refused; printing from there works"
