#!/usr/bin/env bash
# The server's local socket is root's and the admin group's only; a
# second server started while one runs exits with an error and a
# non-zero status and leaves the running one alone: its local socket (the
# same file), its port and its printers.
#
# Cases: the same command again (the local socket answers); with the
# first server's socket moved aside for the moment, the same port on its
# address and on every address (the port is taken).
#
#   test_app_second_server.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd)
app=$ZA_BUILD/zovozezuv-printer-app
sock=/run/zovozezuv-printer-app.sock
za_work_begin second-server
za_server_start "$app" 24302
za_add_printer zz
inode=$(stat -c %i "$sock")

# The socket: mode 0660, group lpadmin (the default admin group) where the
# group exists, else 0600; a user outside it can't connect.
want="600 root"
getent group lpadmin >/dev/null && want="660 lpadmin"
for i in $(seq 1 50); do
    [ "$(stat -c '%a %G' "$sock")" = "$want" ] && break
    sleep 0.1
done
[ "$(stat -c '%a %G' "$sock")" = "$want" ] || zz_fail "$sock is '$(stat -c '%a %G' "$sock")', not '$want'"
refusal=$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("refused")
' "$sock")
[ "$refusal" = refused ] || zz_fail "user nobody could connect to $sock"
echo "ok   $sock: mode and group '$want', nobody's connect refused"

# second NAME WANT LISTEN-OPTION...: a second server with its own state,
# spool and log, which must end within 10 s, non-zero, saying WANT.
second() {
    local name=$1 want=$2 status=0
    shift 2
    mkdir -p "$za_work/$name/spool" "$za_work/$name/state"
    timeout 10 "$app" server -o server-port=24302 "$@" -o spool-directory="$za_work/$name/spool" \
        -o state-file="$za_work/$name/state/app.state" -o log-file="$za_work/$name/app.log" -o log-level=debug \
        >"$za_work/$name/stderr.txt" 2>&1 || status=$?
    [ "$status" -ne 124 ] || zz_fail "$name: the second server still ran after 10 s"
    [ "$status" -ne 0 ] || zz_fail "$name: the second server exited 0"
    grep -qF "$want" "$za_work/$name/stderr.txt" ||
        zz_fail "$name: the second server did not say '$want': $(cat "$za_work/$name/stderr.txt")"
    echo "ok   $name: exit status $status, '$(head -1 "$za_work/$name/stderr.txt")'"
}

second same-command "a server already answers on $sock" -o listen-hostname=127.0.0.1

# The first server's socket moved aside, the port is what stops the
# second one.
mv "$sock" /run/first-server.sock
status=0
(
    second same-address "can't listen on 127.0.0.1 port 24302" -o listen-hostname=127.0.0.1
    second every-address "can't listen on every address port 24302"
) || status=$?
[ -e "$sock" ] && zz_fail "a second server left a socket at $sock"
mv /run/first-server.sock "$sock"
[ "$status" -eq 0 ] || exit "$status"

za_server_alive
[ "$(stat -c %i "$sock")" = "$inode" ] || zz_fail "the first server's local socket was replaced"
printers=$("$app" printers 2>&1) || zz_fail "printers through the first server's socket: $printers"
[ "$printers" = zz ] || zz_fail "the first server lists '$printers', not zz"
ipptool -t "$(za_uri zz)" get-printer-attributes.test >"$za_work/log/gpa.txt" 2>&1 ||
    zz_fail "the first server does not answer on its port: $(tail -5 "$za_work/log/gpa.txt")"
echo "ok   the first server runs on, its socket and port its own, printer zz"
