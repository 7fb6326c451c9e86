# shellcheck shell=bash
# The installed printer application's server for the tests of the
# installed packages, sourced by them (after private-cupsd.sh, whose fail()
# it uses). The server listens on 127.0.0.1 and, as root, makes its local
# socket /run/zovozezuv-printer-app.sock: the caller gives it a /run of
# its own. The only state kept is the server's PID.

server_pid=

app_running() { # app_running PID: alive and not a zombie
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ -n $state && $state != Z* ]]
}

# app_server_start PORT OUTPUT COMMAND...: starts the server COMMAND (which
# listens on 127.0.0.1:PORT) in the background, its standard output and
# error to OUTPUT, and waits until it takes connections there and has made
# its local socket. Fails if it ends first or is not up after 10 s.
app_server_start() {
    local port=$1 output=$2 _
    shift 2
    "$@" >"$output" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ -S /run/zovozezuv-printer-app.sock ]; then
            return 0
        fi
        app_running "$server_pid" || fail "the server ended at start: $(cat "$output")"
        sleep 0.1
    done
    fail "the server takes no connections on 127.0.0.1:$port (or made no local socket)"
}

# app_server_term: sends the server SIGTERM, waits for it to end and
# returns its exit status.
app_server_term() {
    local status=0
    kill -TERM "$server_pid"
    wait "$server_pid" || status=$?
    server_pid=
    return "$status"
}

# app_server_stop: stops a server still running, for an exit trap: SIGTERM,
# SIGKILL after 10 s.
app_server_stop() {
    local _
    [ -n "$server_pid" ] || return 0
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        app_running "$server_pid" || break
        sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}
