#!/usr/bin/env bash
# cupstestppd on the driver's PPD, with the filter in a private ServerBin:
# no FAIL, and no WARN but the ones the README explains.
#
#   test_ppd.sh FILTER PPD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
zz_need_root
filter=$1 ppd=$2

work=$(mktemp -d /tmp/zz-ppd.XXXXXX)
trap 'rm -rf "$work"' EXIT
zz_make_serverbin "$work/serverbin" "$filter"

out=$(CUPS_SERVERBIN=$work/serverbin cupstestppd -W all "$ppd" 2>&1) && status=0 || status=$?
echo "$out"
[ "$status" -eq 0 ] || zz_fail "cupstestppd ended with status $status"
grep -q ': PASS$' <<<"$out" || zz_fail "cupstestppd did not say PASS"
! grep -q FAIL <<<"$out" || zz_fail "cupstestppd reports a FAIL"
# Every size's imageable area is the whole sheet; cupstestppd would name
# such sizes NAME.Fullbleed (see the README).
unexplained=$(grep WARN <<<"$out" |
    grep -vE 'Size "(A4|Letter|Legal|A5|B5|Executive)" should be the Adobe standard name "\1\.Fullbleed"\.' || true)
[ -z "$unexplained" ] || zz_fail "warnings the README does not explain: $unexplained"

# The check above did look for the filter: without it the PPD fails.
mkdir -p "$work/bare/filter"
chmod -R 0755 "$work/bare"
bare=$(CUPS_SERVERBIN=$work/bare cupstestppd "$ppd" 2>&1) || true
grep -q 'FAIL.*Missing cupsFilter2 file "[^"]*/filter/zovozezuv"' <<<"$bare" ||
    zz_fail "cupstestppd did not notice a ServerBin without the filter: $bare"

# CUPS must collate in software: a Collate option would make pdftopdf
# leave collated copies to a printer that can't make them.
! grep -qE '^\*(Open|JCLOpen)UI \*Collate' "$ppd" || zz_fail "the PPD has a Collate option"
grep -qx '\*cupsManualCopies: False' "$ppd" || zz_fail "the PPD does not hand copies to the filter"
echo "the PPD passes; its warnings are the Fullbleed ones the README explains"
