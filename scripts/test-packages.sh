#!/usr/bin/env bash
# Tests the Debian packages as an administrator gets them: builds them
# (scripts/package.sh, which fails on any lintian error or warning),
# installs them with apt-get, checks that the installed files are the
# packages' own, runs the tests of debian/tests against them, runs the
# printer application's service command with the system's state folder,
# then purges them and checks that nothing they brought or made is left
# behind.
#
# Files of a hand-run `cmake --install` (prefix /usr/local or /usr) would
# shadow the packaged ones or be overwritten and then removed by the
# purge, and so would the state and spool folders and the local socket of
# a hand-run printer application: they are moved aside for the run and put
# back at the end.
#
# As root, on a machine where the packages may be installed and purged.
# The tests run in a private mount namespace with a /tmp of their own, so
# that the spool directory /tmp/marisdal of the filter they run is not the
# machine's. The printer application's runs have an empty /run of their
# own too (its local socket is /run/zovozezuv-printer-app.sock as root)
# and listen on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "test-packages: run as root: it installs and purges packages and starts cupsd" >&2
    exit 1
fi

work=$(mktemp -d /var/tmp/zz-test-packages.XXXXXX)
# debian/tests run from a copy in the work folder: a tree that lies below
# /tmp (a clone for CI) is hidden by the /tmp of their own they run with.
tests_copy=$work/debian-tests
shadowed=$work/shadowed
packages=()
app=/usr/bin/zovozezuv-printer-app
unit=/lib/systemd/system/zovozezuv-printer-app.service
state_file=/var/lib/zovozezuv-printer-app/zovozezuv-printer-app.state
# What the printer application's package and service make when installed
# or run, besides its files: the state and spool folders (tmpfiles.d, or
# the server itself), the link that enables the unit and
# deb-systemd-helper's record of it, the server's local socket. The purge
# removes them all.
app_run_paths=(
    /var/lib/zovozezuv-printer-app
    /var/spool/zovozezuv-printer-app
    /etc/systemd/system/multi-user.target.wants/zovozezuv-printer-app.service
    /var/lib/systemd/deb-systemd-helper-enabled/zovozezuv-printer-app.service.dsh-also
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/zovozezuv-printer-app.service
    /run/zovozezuv-printer-app.sock
    /run/zovozezuv-printer-app
)

say() { echo "test-packages: $*"; }
fail() {
    echo "test-packages: FAIL: $*" >&2
    exit 1
}

# dpkg_known PACKAGE: dpkg has the package, installed or its configuration.
dpkg_known() {
    local state
    state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
    [[ $state != un* ]]
}

owned() { # owned PATH: a package's file
    dpkg-query -S "$1" >/dev/null 2>&1
}

purge_packages() {
    local p present=()
    for p in "${packages[@]}"; do
        if dpkg_known "$p"; then present+=("$p"); fi
    done
    [ ${#present[@]} -eq 0 ] && return 0
    if ! DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${present[@]}" >"$work/purge.log" 2>&1; then
        echo "test-packages: apt-get purge ${present[*]} failed: $(tail -20 "$work/purge.log")" >&2
        return 1
    fi
}

# Paths of the packages (from their contents), of cmake --install with
# either prefix, as `cmake --install` names them, and what the printer
# application makes when it runs. (With a merged /usr, /lib/x and
# /usr/lib/x are one file: the first moves it, the second finds nothing.)
shadow_candidates() {
    local prefix
    cat "$work/files.txt"
    for prefix in /usr/local /usr; do
        echo "$prefix/bin/zovozezuv-inspect"
        echo "$prefix/bin/zovozezuv-printer-app"
        echo "$prefix/share/ppd/zovozezuv"
        echo "$prefix/share/man/man7/zovozezuv.7"
        echo "$prefix/share/man/man1/zovozezuv-inspect.1"
        echo "$prefix/share/man/man1/zovozezuv-printer-app.1"
        echo "$prefix/lib/systemd/system/zovozezuv-printer-app.service"
    done
    printf '%s\n' "${app_run_paths[@]}"
}

# Each path moved aside is listed in $shadowed.txt and put back from there.
move_shadows_aside() {
    local path
    while read -r path; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        owned "$path" && continue
        mkdir -p "$shadowed$(dirname "$path")"
        mv "$path" "$shadowed$path"
        echo "$path" >>"$shadowed.txt"
        say "moved aside for the run: $path (a hand-run install's, not a package's)"
    done < <(shadow_candidates | sort -u)
}

restore_shadows() {
    local path status=0
    [ -f "$shadowed.txt" ] || return 0
    while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then
            echo "test-packages: not put back, $path exists: the hand-run install's is $shadowed$path" >&2
            status=1
            continue
        fi
        mkdir -p "$(dirname "$path")"
        mv "$shadowed$path" "$path"
        say "put back: $path"
    done <"$shadowed.txt"
    return "$status"
}

finish() {
    local status=$?
    purge_packages || status=1
    restore_shadows || status=1
    if [ "$status" -eq 0 ]; then
        rm -rf "$work"
    else
        echo "test-packages: the run's files stay in $work" >&2
    fi
    exit "$status"
}

# Everything named after the project under the system's folders (not
# /usr/local and /var/tmp, where hand-run installs and work folders live).
project_paths() {
    find /etc /usr /var /opt /srv -xdev \( -path /usr/local -o -path /var/tmp \) -prune -o \
        -iname '*zovozezuv*' -print 2>/dev/null | sort
}

# The packages' files (not folders) as they are in the .deb files.
list_package_files() {
    local deb
    for deb in "${debs[@]}"; do
        dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /\/$/!p'
    done | sort -u >"$work/files.txt"
}

# Every regular file installed is byte for byte the one in its .deb, with
# its mode.
check_installed_files() {
    local deb dir f n=0
    for deb in "${debs[@]}"; do
        dir=$work/contents/$(dpkg-deb -f "$deb" Package)
        mkdir -p "$dir"
        dpkg-deb -x "$deb" "$dir"
        while read -r f; do
            f=${f#"$dir"}
            cmp -s "$dir$f" "$f" || fail "$f is not the file of $(basename "$deb")"
            [ "$(stat -c %a "$f")" = "$(stat -c %a "$dir$f")" ] ||
                fail "$f has mode $(stat -c %a "$f"), not $(stat -c %a "$dir$f") as in $(basename "$deb")"
            n=$((n + 1))
        done < <(find "$dir" -type f)
    done
    [ "$(command -v zovozezuv-inspect)" = /usr/bin/zovozezuv-inspect ] ||
        fail "zovozezuv-inspect in PATH is $(command -v zovozezuv-inspect), not /usr/bin/zovozezuv-inspect"
    [ "$(command -v zovozezuv-printer-app)" = "$app" ] ||
        fail "zovozezuv-printer-app in PATH is $(command -v zovozezuv-printer-app), not $app"
    say "the $n installed files are those of the packages"
}

# What the printer application's postinst did: the unit enabled the
# Debian way (deb-systemd-helper's link, made without a running systemd
# too), the service's system user made (systemd-sysusers) and, where
# systemd-tmpfiles is, the state and spool folders made, the user's only;
# the PAM service of the administrators installed.
check_app_installed() {
    local link=/etc/systemd/system/multi-user.target.wants/zovozezuv-printer-app.service dir
    [ "$(readlink "$link" || true)" = "$unit" ] ||
        fail "the unit is not enabled: $link is '$(readlink "$link" || true)', not a link to $unit"
    getent passwd zovozezuv-printer-app >/dev/null || fail "no system user zovozezuv-printer-app"
    [ -f /etc/pam.d/zovozezuv-printer-app ] || fail "no PAM service /etc/pam.d/zovozezuv-printer-app"
    if command -v systemd-tmpfiles >/dev/null; then
        for dir in /var/lib/zovozezuv-printer-app /var/spool/zovozezuv-printer-app; do
            [ "$(stat -c '%F %a %U' "$dir" 2>&1)" = "directory 700 zovozezuv-printer-app" ] ||
                fail "$dir is not a folder of mode 0700 owned by zovozezuv-printer-app: $(stat -c '%F %a %U' "$dir" 2>&1)"
        done
        say "the unit is enabled ($link); the state and spool folders are made"
    else
        say "the unit is enabled ($link); no systemd-tmpfiles here: the server makes its folders"
    fi
}

# The service as systemd would run it: the installed unit's ExecStart,
# state and spool in the system's folders, only the port, the address and
# the log changed, in a mount namespace with a /tmp and an empty /run of
# its own. The server is started and stopped as debian/tests/printer-app
# does, with its app-server.sh (from the copy of debian/tests). The
# printer it adds is saved in the system's state file, which the purge
# must remove with its folder.
run_installed_service() {
    local tmp=$work/tmp-service
    mkdir -p "$tmp"
    chmod 1777 "$tmp"
    say "the installed unit's command, its state in $state_file"
    cat >"$work/service.sh" <<'END'
set -euo pipefail
tests=$1 unit=$2 port=$3
source "$tests/private-cupsd.sh" # fail
source "$tests/app-server.sh"
trap app_server_stop EXIT
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
mkdir -p /tmp/out
app_server_start "$port" /tmp/stdout.txt "${command[@]}" -o server-port="$port" -o listen-hostname=127.0.0.1 \
    -o log-file=/tmp/app.log -o log-level=debug
status=0
"${command[0]}" add -d zz -m zovozezuv -v file:///tmp/out >/tmp/add.txt 2>&1 || status=$?
"${command[0]}" printers >/tmp/printers.txt 2>&1 || status=$?
app_server_term || status=$?
[ "$status" -eq 0 ] || { cat /tmp/add.txt /tmp/printers.txt >&2; exit "$status"; }
grep -qx zz /tmp/printers.txt || fail "printers lists: $(cat /tmp/printers.txt)"
END
    unshare -m --propagation private bash -c \
        'mount --bind "$1" /tmp && mount -t tmpfs -o mode=0755 tmpfs /run && shift && exec bash "$@"' \
        _ "$tmp" "$work/service.sh" "$tests_copy" "$unit" 24311 ||
        fail "the installed unit's command failed (its log: $tmp/app.log)"
    grep -qF "State file is '$state_file'" "$tmp/app.log" ||
        fail "the service's log names another state file: $(grep -i 'state file' "$tmp/app.log")"
    grep -q '^<Printer .*name="zz" ' "$state_file" 2>/dev/null ||
        fail "the service did not save printer zz in $state_file"
    say "the service saved printer zz in $state_file"
}

# Each test of debian/tests/control with its restrictions: "NAME<TAB>R1 R2".
tests_and_restrictions() {
    awk '
        function flush(  n, i, t) {
            n = split(tests, t, /[ ,\t]+/)
            for (i = 1; i <= n; i++) if (t[i] != "") print t[i] "\t" restrictions
            tests = restrictions = field = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ {
            if (field == "tests") tests = tests " " $0
            if (field == "restrictions") restrictions = restrictions " " $0
            next
        }
        {
            field = tolower($0); sub(/:.*/, "", field)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value)
            if (field == "tests") tests = value
            if (field == "restrictions") restrictions = value
        }
        END { flush() }
    ' debian/tests/control
}

# Runs a test of debian/tests as autopkgtest would, with a /tmp of its own
# (kept in the work folder for a look). As under autopkgtest, a test
# without allow-stderr fails if it writes to stderr.
run_autopkgtest() { # run_autopkgtest NAME RESTRICTIONS
    local name=$1 restrictions=" ${2//,/ } " tmp=$work/tmp-$1 status=0
    mkdir -p "$tmp/autopkgtest"
    chmod 1777 "$tmp"
    say "debian/tests/$name"
    AUTOPKGTEST_TMP=/tmp/autopkgtest unshare -m --propagation private \
        bash -c 'mount --bind "$1" /tmp && shift && exec "$@"' _ "$tmp" "$tests_copy/$name" \
        2>"$work/stderr-$name.txt" || status=$?
    cat "$work/stderr-$name.txt" >&2
    [ "$status" -eq 0 ] || fail "debian/tests/$name failed"
    if [[ $restrictions != *" allow-stderr "* ]] && [ -s "$work/stderr-$name.txt" ]; then
        fail "debian/tests/$name wrote to stderr (above), and its Restrictions have no allow-stderr"
    fi
}

trap finish EXIT
bash scripts/package.sh out/deb
debs=("$repo"/out/deb/*.deb)
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done

for p in "${packages[@]}"; do
    if dpkg_known "$p"; then
        say "purging the $p installed before the run"
        purge_packages || fail "could not purge what was installed before the run"
        break
    fi
done
list_package_files
move_shadows_aside
project_paths >"$work/before.txt"

say "installing ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]/#"$repo"/.}" >"$work/install.log" 2>&1 ||
    fail "apt-get install: $(tail -20 "$work/install.log")"
check_installed_files
check_app_installed

cp -a "$repo/debian/tests" "$tests_copy"

while IFS=$'\t' read -r name restrictions; do
    run_autopkgtest "$name" "$restrictions"
done < <(tests_and_restrictions)
run_installed_service

say "purging ${packages[*]}"
purge_packages || fail "the purge failed"
for p in "${packages[@]}"; do
    if dpkg_known "$p"; then fail "dpkg still has $p after the purge: $(dpkg-query -W -f='${Status}' "$p")"; fi
done
while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "left after the purge: $f"; fi
done < <(cat "$work/files.txt"; printf '%s\n' "${app_run_paths[@]}")
left=$(comm -13 "$work/before.txt" <(project_paths))
[ -z "$left" ] || fail "left after the purge: $left"
say "purged: none of the $(wc -l <"$work/files.txt") files, no state or spool folder, unit link or socket, nothing named zovozezuv is left"
