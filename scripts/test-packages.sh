#!/usr/bin/env bash
# Tests the Debian packages as an administrator gets them: builds them
# (scripts/package.sh, which fails on any lintian error or warning),
# installs them with apt-get, checks that the installed files are the
# packages' own, runs the tests of debian/tests against them, then purges
# them and checks that nothing they brought is left behind.
#
# Files of a hand-run `cmake --install` (prefix /usr/local or /usr) would
# shadow the packaged ones or be overwritten and then removed by the
# purge: they are moved aside for the run and put back at the end.
#
# As root, on a machine where the packages may be installed and purged.
# The tests run in a private mount namespace with a /tmp of their own, so
# that the spool directory /tmp/marisdal of the filter they run is not the
# machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "test-packages: run as root: it installs and purges packages and starts cupsd" >&2
    exit 1
fi

work=$(mktemp -d /var/tmp/zz-test-packages.XXXXXX)
shadowed=$work/shadowed
packages=()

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

# Paths of the packages (from their contents) and of cmake --install
# with either prefix, as `cmake --install` names them.
shadow_candidates() {
    local prefix
    cat "$work/files.txt"
    for prefix in /usr/local /usr; do
        echo "$prefix/bin/zovozezuv-inspect"
        echo "$prefix/share/ppd/zovozezuv"
        echo "$prefix/share/man/man7/zovozezuv.7"
        echo "$prefix/share/man/man1/zovozezuv-inspect.1"
    done
}

move_shadows_aside() {
    local path
    while read -r path; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        owned "$path" && continue
        mkdir -p "$shadowed$(dirname "$path")"
        mv "$path" "$shadowed$path"
        say "moved aside for the run: $path (a hand-run install's, not a package's)"
    done < <(shadow_candidates | sort -u)
}

restore_shadows() {
    local path status=0
    [ -d "$shadowed" ] || return 0
    while read -r path; do
        path=${path#"$shadowed"}
        if [ -e "$path" ] || [ -L "$path" ]; then
            echo "test-packages: not put back, $path exists: the hand-run install's is $shadowed$path" >&2
            status=1
            continue
        fi
        mkdir -p "$(dirname "$path")"
        mv "$shadowed$path" "$path"
        say "put back: $path"
    done < <(find "$shadowed" -mindepth 1 \( -type f -o -type l -o -type d -path '*/ppd/zovozezuv' \) -print -prune)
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
    say "the $n installed files are those of the packages"
}

# Runs a test of debian/tests as autopkgtest would, from the source tree,
# with a /tmp of its own (kept in the work folder for a look).
run_autopkgtest() { # run_autopkgtest NAME
    local name=$1 tmp=$work/tmp-$1
    mkdir -p "$tmp/autopkgtest"
    chmod 1777 "$tmp"
    say "debian/tests/$name"
    AUTOPKGTEST_TMP=/tmp/autopkgtest unshare -m --propagation private \
        bash -c 'mount --bind "$1" /tmp && shift && exec "$@"' _ "$tmp" "$repo/debian/tests/$name" ||
        fail "debian/tests/$name failed"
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

for name in $(sed -n 's/^Tests: *//p' debian/tests/control | tr ',' ' '); do
    run_autopkgtest "$name"
done

say "purging ${packages[*]}"
purge_packages || fail "the purge failed"
for p in "${packages[@]}"; do
    if dpkg_known "$p"; then fail "dpkg still has $p after the purge: $(dpkg-query -W -f='${Status}' "$p")"; fi
done
while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "left after the purge: $f"; fi
done <"$work/files.txt"
left=$(comm -13 "$work/before.txt" <(project_paths))
[ -z "$left" ] || fail "left after the purge: $left"
say "purged: none of the $(wc -l <"$work/files.txt") files, nothing named zovozezuv is left"
