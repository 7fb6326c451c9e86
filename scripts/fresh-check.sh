#!/usr/bin/env bash
# Runs the README's first commands as a newcomer would: in a brand-new
# minimal Debian 12 root, as root, on a clean clone of this checkout's HEAD
# (uncommitted changes stay out). The commands are read from the first code
# block of the clone's README, so they are the ones the README shows, in its
# order. Each one runs whatever the one before it did, with its output in a
# log kept outside the root; the script prints each one's exit status and
# time and fails when any of them fails.
#
# The root has /proc, /sys, /dev and a tmpfs /tmp of its own, mounted in a
# private mount namespace (so nothing shows on the host) with a PID namespace
# of its own (so no process it starts outlives it), and shares the host's
# network (apt needs the mirrors). Services installed in it are not started.
# It is removed at the end, also on failure.
#
# Environment:
#   FRESH_CHECK_CACHE    folder of the cached base root (default
#                        /var/cache/zovozezuv-fresh-check); delete its
#                        bookworm-minbase.tar to make it anew
#   FRESH_CHECK_LOGS     folder for the logs (default a new folder under
#                        /var/tmp/zovozezuv-fresh-check/)
#   FRESH_CHECK_TIMEOUT  seconds each command may take (default 1200)
#   FRESH_CHECK_VERBOSE  1: show each command's output as it runs, too
#   FRESH_CHECK_CLONE    where in the root the clone goes (default
#                        /root/zovozezuv, where root's "git clone" puts it)
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

cache=${FRESH_CHECK_CACHE:-/var/cache/zovozezuv-fresh-check}
base=$cache/bookworm-minbase.tar
limit=${FRESH_CHECK_TIMEOUT:-1200}
verbose=${FRESH_CHECK_VERBOSE:-0}
clone_dir=${FRESH_CHECK_CLONE:-/root/zovozezuv}

say() { echo "fresh-check: $*"; }
die() {
    echo "fresh-check: $*" >&2
    exit 1
}

# The commands of the README's first code block, one a line, comments and
# blank lines dropped.
readme_commands() {
    awk '/^```/ { if (inside) exit; if (/^```(sh|bash)[[:space:]]*$/) inside = 1; next }
         inside' "$1" |
        sed -e 's/^[[:space:]]*#.*$//' -e 's/[[:space:]]\+#.*$//' -e 's/[[:space:]]*$//' |
        grep -v '^$' || true
}

# The base root: mmdebstrap's tarball, made once and kept in the cache. It
# is written under a temporary name and renamed when complete, under a lock,
# so that an interrupted or concurrent run never leaves or reads half a
# tarball.
make_base() {
    mkdir -p "$cache"
    exec {lock}>"$cache/lock"
    flock "$lock"
    if [ -s "$base" ]; then
        say "base root: $base (cached, made $(date -r "$base" '+%F %H:%M'))"
    else
        say "base root: making $base with mmdebstrap (log $logs/mmdebstrap.log)"
        local started=$SECONDS
        rm -f "$base.part"
        if ! mmdebstrap --variant=minbase --include=ca-certificates,git --format=tar \
            bookworm "$base.part" </dev/null >"$logs/mmdebstrap.log" 2>&1; then
            rm -f "$base.part"
            tail -n 30 "$logs/mmdebstrap.log" >&2
            die "mmdebstrap failed; its log: $logs/mmdebstrap.log"
        fi
        mv "$base.part" "$base"
        say "base root made in $((SECONDS - started)) s"
    fi
    exec {lock}>&-
}

# Unpacks the base into $root and prepares what a chroot lacks and a real
# machine has: a resolver configuration, /etc/hosts, and a policy-rc.d that
# keeps installed services (cupsd, for one) from starting, since they would
# run on the host's network beside its own.
make_root() {
    tar -C "$root" --numeric-owner -xpf "$base"
    rm -f "$root/etc/resolv.conf"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    if [ ! -s "$root/etc/hosts" ]; then
        printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    fi
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 0755 "$root/usr/sbin/policy-rc.d"
    mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
}

# Runs inside the new mount and PID namespaces: mounts the root's own
# /proc, /sys, /dev and /tmp, then each command in turn in the clone, with
# a login's environment and no standard input, its output to its log. Writes
# "N STATUS SECONDS" per command to $logs/results.
in_namespace() {
    local root=$1 logs=$2 clone=$3 limit=$4 verbose=$5
    shift 5
    # The root is a mount of its own, as / is on a real machine, so that
    # the tests' own private mount namespaces work inside it.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    local n=0 cmd status started seconds
    for cmd in "$@"; do
        n=$((n + 1))
        echo "fresh-check: [$n/$#] $cmd (log $logs/command-$n.log)"
        started=$(date +%s%N)
        set +e
        (
            if [ "$verbose" = 1 ]; then exec > >(tee "$logs/command-$n.log") 2>&1; else exec >"$logs/command-$n.log" 2>&1; fi
            exec timeout -k 30 "$limit" chroot "$root" /usr/bin/env -i \
                HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
                PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
                /bin/bash -c "cd '$clone' && $cmd" </dev/null
        )
        status=$?
        set -e
        seconds=$((($(date +%s%N) - started + 500000000) / 1000000000))
        echo "$n $status $seconds" >>"$logs/results"
        echo "fresh-check: [$n/$#] exit $status after $(format_time "$seconds")$([ "$status" = 124 ] && echo ", stopped after the limit of $limit s")"
    done
}

format_time() { printf '%d s (%dm%02ds)' "$1" $(($1 / 60)) $(($1 % 60)); }

[ "$(id -u)" -eq 0 ] || die "run it as root: it makes a Debian root with mmdebstrap, mounts into it and chroots"
if ! command -v mmdebstrap >/dev/null; then
    say "installing mmdebstrap"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap </dev/null >/dev/null
fi
for tool in unshare chroot git tar flock timeout; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done
case $clone_dir in
/?*) ;;
*) die "FRESH_CHECK_CLONE must be an absolute path inside the root, not $clone_dir" ;;
esac
if [ -n "${FRESH_CHECK_LOGS:-}" ]; then
    logs=$FRESH_CHECK_LOGS
    mkdir -p "$logs"
    rm -f "$logs/results" "$logs"/command-*.log
else
    mkdir -p /var/tmp/zovozezuv-fresh-check
    logs=$(mktemp -d "/var/tmp/zovozezuv-fresh-check/$(date +%Y%m%d-%H%M%S).XXXX")
fi
logs=$(realpath "$logs")
say "logs in $logs"

root=
namespace_pid=
git_config=
finish() {
    # unshare ignores SIGTERM and SIGINT while it waits; killed, it takes
    # the namespace's first process with it (--kill-child), and with that
    # every process in the namespace.
    if [ -n "$namespace_pid" ] && kill -0 "$namespace_pid" 2>/dev/null; then
        kill -KILL "$namespace_pid" 2>/dev/null || true
        wait "$namespace_pid" 2>/dev/null || true
    fi
    # Mounts live only in the namespace, which is gone by now: from here
    # the root is plain files. --one-file-system still refuses to descend
    # into anything mounted there.
    if [ -n "$root" ] && [ -d "$root" ]; then
        rm -rf --one-file-system "$root" || echo "fresh-check: could not remove $root" >&2
    fi
    [ -z "$git_config" ] || rm -f "$git_config"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A CI checkout may belong to another user than root, which git refuses to
# read unless told the folder is safe; a global configuration of its own
# says so for the checkout's git commands and the clone.
git_config=$(mktemp)
printf '[safe]\n\tdirectory = *\n' >"$git_config"
checkout_git() { GIT_CONFIG_GLOBAL=$git_config git "$@"; }
head=$(checkout_git -C "$checkout" rev-parse HEAD)
checkout_git -C "$checkout" diff --quiet HEAD -- 2>/dev/null ||
    say "note: the checkout has uncommitted changes; the check runs HEAD ($(checkout_git -C "$checkout" log -1 --format='%h %s'))"

make_base
mkdir -p /var/tmp/zovozezuv-fresh-check
root=$(mktemp -d /var/tmp/zovozezuv-fresh-check/root.XXXXXX)
chmod 0755 "$root"
make_root
checkout_git clone -q --no-hardlinks "$checkout" "$root$clone_dir"
git -C "$root$clone_dir" -c advice.detachedHead=false checkout -q --detach "$head"
say "root $root, clone of $(git -C "$root$clone_dir" log -1 --format='%h %s') in $clone_dir"

mapfile -t commands < <(readme_commands "$root$clone_dir/README.md")
[ ${#commands[@]} -gt 0 ] || die "no commands in the first code block of README.md"
say "the README's commands: $(printf '[%s] ' "${commands[@]}")"

: >"$logs/results"
unshare --mount --propagation private --pid --fork --kill-child \
    bash -c "set -euo pipefail; $(declare -f in_namespace format_time); in_namespace \"\$@\"" \
    in_namespace "$root" "$logs" "$clone_dir" "$limit" "$verbose" "${commands[@]}" &
namespace_pid=$!
namespace_status=0
wait "$namespace_pid" || namespace_status=$?
namespace_pid=

echo
say "summary (logs in $logs):"
failed=0
for i in "${!commands[@]}"; do
    n=$((i + 1))
    read -r _ status seconds < <(awk -v n="$n" '$1 == n' "$logs/results") || true
    if [ -z "${status:-}" ]; then
        say "  [$n] ${commands[$i]}: not run"
        failed=1
        continue
    fi
    say "  [$n] ${commands[$i]}: exit $status, $(format_time "$seconds")"
    if [ "$status" -ne 0 ]; then
        failed=1
        echo "fresh-check: the end of $logs/command-$n.log:" >&2
        tail -n 40 "$logs/command-$n.log" | sed 's/^/    /' >&2
    fi
    unset status seconds
done
[ "$namespace_status" -eq 0 ] || { say "the namespace ended with status $namespace_status"; failed=1; }
[ "$failed" -eq 0 ] || die "FAILED"
say "PASS"
