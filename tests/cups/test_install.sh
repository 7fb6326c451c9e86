#!/usr/bin/env bash
# cmake --install into a DESTDIR, with the configured prefix and with
# --prefix /usr: the filter lands in CUPS's ServerBin (mode 0755), the PPD
# where cups-driverd looks, the inspector in bin/, both man pages; and the
# installed filter and PPD pass cupstestppd together.
#
#   test_install.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$1
serverbin=$(cups-config --serverbin)
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/zz-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

check_mode() { # check_mode FILE MODE
    [ -f "$1" ] || zz_fail "not installed: ${1#"$work"}"
    [ "$(stat -c %a "$1")" = "$2" ] || zz_fail "${1#"$work"} has mode $(stat -c %a "$1"), not $2"
}

for prefix in "$configured" /usr; do
    dest=$work/dest${prefix//\//_}
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
        zz_fail "cmake --install --prefix $prefix failed: $(cat "$work/install.log")"
    check_mode "$dest$serverbin/filter/zovozezuv" 755
    check_mode "$dest$prefix/share/ppd/zovozezuv/zovozezuv.ppd" 644
    check_mode "$dest$prefix/bin/zovozezuv-inspect" 755
    check_mode "$dest$prefix/share/man/man1/zovozezuv-inspect.1" 644
    check_mode "$dest$prefix/share/man/man7/zovozezuv.7" 644
    echo "--prefix $prefix: $(sed -n 's|^-- Installing: '"$dest"'||p' "$work/install.log" | tr '\n' ' ')"
done

if [ "$(id -u)" -eq 0 ]; then
    out=$(CUPS_SERVERBIN=$dest$serverbin cupstestppd "$dest/usr/share/ppd/zovozezuv/zovozezuv.ppd" 2>&1) ||
        zz_fail "the installed PPD and filter fail cupstestppd: $out"
    echo "the installed PPD with the installed filter: $(head -1 <<<"$out")"
fi
