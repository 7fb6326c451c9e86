#!/usr/bin/env bash
# The benchmark's jobs through CUPS: a private cupsd (tests/cups/lib.sh)
# with two queues of the driver's PPD, one running the filter, one a
# stand-in filter that only drains its raster, and two documents: 20 text
# pages typeset from the project's README and man pages, and the
# benchmark's page set as 600 dpi images. zovozezuv_bench_chain times
# each job from lp to completed, in turn on both queues, and prints what
# the filter adds to the time the chain takes without it.
#
#   bench/chain.sh BUILD_DIR [--runs N] [--filter PATH]
#
# --filter runs another build of the filter on the filter's queue.
#
# Needs root (cupsd runs filters as lp only when root starts it); skips
# otherwise. It runs in a mount namespace of its own with a /tmp of its
# own, so that the filter's spool directory is the bench's alone. The last
# stream through the filter must be the page set, well formed: the bench
# fails otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
shift
runs=7
filter=$build/zovozezuv
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --filter) filter=$(realpath "$2"); shift 2 ;;
    *) shift ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "chain: skipped, it needs root to start cupsd"
    exit 0
fi
# shellcheck source=../tests/cups/lib.sh
source "$root/tests/cups/lib.sh"
# The tree, the build and the filter's folder may lie below /tmp (a clone
# for CI): zz_private_tmp keeps them visible in the bench's own /tmp.
if [ -z "${ZZ_CHAIN_OWN_TMP:-}" ]; then
    own_tmp=$(mktemp -d /var/tmp/zz-chain-tmp.XXXXXX)
    chmod 1777 "$own_tmp"
    status=0
    export ZZ_CHAIN_OWN_TMP=1
    zz_private_tmp "$own_tmp" "$root" "$build" "$(dirname "$filter")" -- \
        bash "$here/$(basename "$0")" "$build" --runs "$runs" --filter "$filter" || status=$?
    # The bench's /tmp holds its work folder: it stays when the bench fails.
    if [ "$status" -eq 0 ] && [ -z "${ZZ_KEEP:-}" ]; then
        rm -rf "$own_tmp"
    else
        echo "chain: the bench's /tmp stays for a look: $own_tmp (the work folder named above lies in it)" >&2
    fi
    exit "$status"
fi

zz_cupsd_test_begin "$filter"
drain=$zz_work/serverbin/filter/zz-drain
printf '#!/bin/sh\nexec cat >/dev/null\n' >"$drain"
chmod 0755 "$drain"
sed 's/ 0 zovozezuv"$/ 0 zz-drain"/' "$root/cups/zovozezuv.ppd" >"$zz_work/drain.ppd"
grep -q 'zz-drain"$' "$zz_work/drain.ppd" || zz_fail "the PPD names no filter to stand in for"
zz_add_queue zz "$root/cups/zovozezuv.ppd"
zz_add_queue zzdrain "$zz_work/drain.ppd"

# The benchmark's page set: the CUPS test page, three text pages, a
# halftone and a noise page.
set_pages=6
text=$zz_work/text20.pdf set=$zz_work/set$set_pages.pdf
bash "$here/make_text_pdf.sh" "$text" 20
"$build/zovozezuv_bench_filter" --set-pdf "$set"

echo "chain: cups $(dpkg-query -W -f '${Version}' cups-daemon 2>/dev/null), CPUs $(taskset -pc $$ | sed 's/.*: //'), load average $(cut -d' ' -f1-2 /proc/loadavg)"
# The goal is set for a machine's every core (15 or more), as the
# benchmark's wall goal is; on fewer the figures stand alone.
goal=()
[ "$(nproc)" -ge 15 ] && goal=(--goal "text, 20 pages:0.15")
"$build/zovozezuv_bench_chain" --filter-queue zz --drain-queue zzdrain --runs "$runs" "${goal[@]}" \
    "text, 20 pages=$text" "page set, $set_pages pages=$set"
# The last job through the filter's queue (the page set) must be a
# well-formed printer stream of one record per page.
report=$zz_work/last-stream.txt
"$build/zovozezuv-inspect" "$zz_work/out/zz.prn" >"$report" 2>&1 ||
    zz_fail "chain: the inspector rejects the last stream through the filter: $(grep -E '^error' "$report" | head -3)"
pages=$(grep -c '^record ' "$report" || true)
[ "$pages" -eq "$set_pages" ] ||
    zz_fail "chain: the last stream through the filter holds $pages page records, not the page set's $set_pages"
echo "chain: the last stream through the filter is well formed and holds its $pages page records"
