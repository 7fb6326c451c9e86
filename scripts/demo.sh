#!/usr/bin/env bash
# Installs what is missing, builds, and prints a PDF (the CUPS test page,
# or the file given as $1) through CUPS's own chain with the driver's PPD:
# cupsfilter runs pdftopdf, gstoraster and the filter from a private
# ServerBin into a printer stream under out/, which the inspector checks
# and turns into preview images.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run it as root: it installs the Debian packages it needs, and cupsfilter runs" \
        "the filter only from a root-owned ServerBin" >&2
    exit 1
fi
# A document given by the caller is taken relative to the caller's folder;
# the default one comes with the cups package, so it is looked for only
# after the packages are installed.
doc=${1:+$(realpath -m -- "$1")}
doc=${doc:-/usr/share/cups/data/default-testpage.pdf}
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
[ -f "$doc" ] || { echo "demo: no such document: $doc" >&2; exit 2; }
bash scripts/build.sh default
# shellcheck source=../tests/cups/lib.sh
source tests/cups/lib.sh

work=$(mktemp -d /tmp/zz-demo.XXXXXX)
# cupsfilter runs the filter as root. A spool directory made here would
# be root's, which the filter under cupsd (user lp) refuses: remove it
# again unless it was there before.
spool_was_there=$([ -e /tmp/marisdal ] && echo yes || echo no)
finish() {
    rm -rf "$work"
    [ "$spool_was_there" = yes ] || rm -rf /tmp/marisdal
}
trap finish EXIT
zz_make_serverbin "$work/serverbin" build/zovozezuv
zz_cupsfilter_conf "$work/cups-files.conf" "$work/serverbin"

name=$(basename "$doc" .pdf)
mkdir -p out
stream=out/$name.prn
log=out/$name.log
rm -rf out/preview
echo "demo: printing $doc with cups/zovozezuv.ppd"
if ! cupsfilter -e -c "$work/cups-files.conf" -p "$root/cups/zovozezuv.ppd" -m printer/zovozezuv \
    "$doc" >"$stream" 2>"$log"; then
    echo "demo: cupsfilter failed; from its log $log:" >&2
    grep -E '^(ERROR|WARNING)|No filter' "$log" >&2 || tail -5 "$log" >&2
    exit 1
fi
echo "demo: printer stream $stream ($(stat -c %s "$stream") bytes), log $log"
echo
build/zovozezuv-inspect -o out/preview --scale 4 "$stream"
echo
echo "demo: previews (1/4 size) in out/preview/: $(cd out/preview && ls page-*.png | tr '\n' ' ')"
