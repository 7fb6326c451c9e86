#!/usr/bin/env bash
# Builds the Debian packages from a clean clone of HEAD (what is committed,
# nothing else of the working tree), checks them with lintian and leaves
# the .deb files in one folder, printed at the end:
#
#   out/deb/*.deb          the packages
#   out/deb/dbgsym/*.deb   their debug symbols
#   out/deb/lintian.txt    lintian's report
#
#   package.sh [OUT_DIR]
#
# Installs what it needs from Debian first (as root). Works from any folder
# root can use. Fails on a version that disagrees (debian/rules runs
# scripts/check-version.sh on the clone it builds), a failed build, any
# lintian error or warning, or a lintian that could not run, each said as
# what it is.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
out=$(mkdir -p "${1:-out/deb}" && cd "${1:-out/deb}" && pwd)

# install_missing and apt_update, which updates apt's lists once in this
# run whichever of the two installs first.
# shellcheck source=scripts/install-deps.sh
source scripts/install-deps.sh

# What debian/control's Build-Depends names, which dpkg-checkbuilddeps
# reports as missing; apt-get build-dep reads the same list.
install_build_depends() { # install_build_depends SOURCE_DIR
    (cd "$1" && dpkg-checkbuilddeps >/dev/null 2>&1) && return 0
    echo "package: installing the build dependencies"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "$1" >/dev/null
}

install_missing package git dpkg-dev debhelper lintian

work=$(mktemp -d /tmp/zz-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A tree of another user (root packaging a developer's clone) is one git
# calls of "dubious ownership" and won't clone; this script comes from that
# tree, so trusting it for the clone trusts nothing more. A global config
# of the work folder's own says so, for the clone alone.
printf '[safe]\n\tdirectory = %s\n\tdirectory = %s/.git\n' "$repo" "$repo" >"$work/gitconfig"
if ! GIT_CONFIG_GLOBAL=$work/gitconfig git clone -q --no-local "$repo" "$work/zovozezuv" 2>"$work/clone.log"; then
    cat "$work/clone.log" >&2
    echo "package: git could not clone $repo (above)" >&2
    exit 1
fi
echo "package: building $(git -C "$work/zovozezuv" log -1 --format='%h %s')"
install_build_depends "$work/zovozezuv"

if ! (cd "$work/zovozezuv" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log" >&2
    echo "package: dpkg-buildpackage failed (the last lines above)" >&2
    exit 1
fi

rm -rf "$out"/*.deb "$out/dbgsym" "$out/lintian.txt"
mkdir -p "$out/dbgsym"
for deb in "$work"/*.deb; do
    case $deb in
    *-dbgsym_*) cp "$deb" "$out/dbgsym/" ;;
    *) cp "$deb" "$out/" ;;
    esac
done

# The .changes names every package built, so lintian checks them together
# with the build's own record; --fail-on makes warnings count as errors.
# Lintian needs no privilege and advises against root: as root it runs as
# nobody, from the work folder (it can't enter the tree's folder when
# that is in /root, say) and on files it can read whatever root's umask.
# Its temporary files (some it leaves behind) go to the work folder.
mkdir -p "$work/lintian-tmp"
# shellcheck disable=SC2054 # the comma is lintian's list of levels
lintian=(env TMPDIR="$work/lintian-tmp" HOME="$work/lintian-tmp" lintian --info --fail-on error,warning)
if [ "$(id -u)" -eq 0 ]; then
    chmod 0755 "$work"
    chmod a+r "$work"/*.changes "$work"/*.buildinfo "$work"/*.deb
    chown nobody "$work/lintian-tmp"
    lintian=(runuser -u nobody -- "${lintian[@]}")
fi
# Lintian's exit status: 0 nothing at the --fail-on levels, 2 something
# at them; anything else (1 is its own run-time error; runuser's and
# env's failures too) means that it could not check the packages.
lintian_status=0
(cd "$work" && "${lintian[@]}" "$work"/*.changes) >"$out/lintian.txt" 2>&1 || lintian_status=$?
cat "$out/lintian.txt"
case $lintian_status in
0) ;;
2)
    echo "package: lintian reports errors or warnings (above; also in $out/lintian.txt)" >&2
    exit 1
    ;;
*)
    echo "package: lintian could not run (exit status $lintian_status; its output is above and in $out/lintian.txt): the packages were built but not checked" >&2
    exit 1
    ;;
esac
echo "package: lintian: no error, no warning"
ls -l "$out"/*.deb
echo "package: the packages are in $out"
