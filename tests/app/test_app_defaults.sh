#!/usr/bin/env bash
# The printer's defaults and identity as an administrator and IPP clients
# see them, with the real server and ipptool:
# - "modify -o sides=..." and "-o media=...", and Set-Printer-Attributes
#   of sides-default and media-default, change what Get-Printer-Attributes
#   reports, and a job sent without sides then prints two-sided; values
#   the printer does not list are refused and change nothing;
# - "options" lists sides with its default;
# - a printer added a moment before reports its own printer-id and a
#   printer-up-time of at least 1, and can be deleted at once;
# - a PostScript document is refused in the request (named as such or
#   found in an application/octet-stream document), a PDF is not;
# - what is advertised: print-quality normal only, each media source and
#   IPP feature once, one uri-security-supported value per
#   printer-uri-supported.
#
#   test_app_defaults.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd)
za_work_begin defaults
za_server_start "$ZA_BUILD/zovozezuv-printer-app" 24320
app=$ZA_BUILD/zovozezuv-printer-app
za_add_printer zz
uri=$(za_uri zz)

# attr NAME [PRINTER]: one printer attribute of zz (or PRINTER) as
# ipptool shows it.
attr() {
    ipptool -tv -d name="$1" "$(za_uri "${2:-zz}")" "$za_lib_dir/get-printer-attribute.test" 2>/dev/null |
        sed -n "s/^ *$1 ([^)]*) = //p" | head -1
}

check() {  # check WHAT GOT WANT
    [ "$2" = "$3" ] || zz_fail "$1: got '$2', expected '$3'"
    echo "ok   $1: $2"
}

# modify from the command line.
out=$("$app" modify -d zz -o sides=two-sided-long-edge 2>&1) || zz_fail "modify -o sides failed: $out"
check "modify -o sides=two-sided-long-edge" "$(attr sides-default)" two-sided-long-edge
out=$("$app" modify -d zz -o media=na_letter_8.5x11in 2>&1) || zz_fail "modify -o media failed: $out"
check "modify -o media=na_letter_8.5x11in" "$(attr media-default)" na_letter_8.5x11in
check "media-col-default after modify -o media" \
    "$(attr media-col-default | grep -o 'media-size-name=[^ }]*')" media-size-name=na_letter_8.5x11in
for bad in sides=two-sided media=iso_a3_297x420mm; do
    if out=$("$app" modify -d zz -o "$bad" 2>&1); then zz_fail "modify -o $bad was taken"; fi
    echo "ok   modify -o $bad refused: $out"
done
check "sides-default after the refused values" "$(attr sides-default)" two-sided-long-edge
check "media-default after the refused values" "$(attr media-default)" na_letter_8.5x11in
options=$("$app" options -d zz)
grep -qx '  -o sides=two-sided-long-edge (default)' <<<"$options" || zz_fail "options lists no sides default: $options"
grep -qx '  -o sides=one-sided' <<<"$options" || zz_fail "options does not list sides=one-sided"
echo "ok   options lists sides with its default"

# A job without sides takes the new default: the printer stream is duplex.
"$ZA_BUILD/zovozezuv_app_pages" na_letter_8.5x11in 1,2,3 "$za_work/doc.pwg" 1 "$za_work/unused.ras" >/dev/null
ipptool -t -f "$za_work/doc.pwg" "$uri" print-job.test >"$za_work/job1.txt" 2>&1 ||
    zz_fail "Print-Job failed: $(cat "$za_work/job1.txt")"
[ "$(za_wait_job zz 1 60)" = completed ] || zz_fail "the job did not complete"
plan=$(sed -n 's/.*\[Job 1\] Printer stream: \(.*\)\.$/\1/p' "$za_work/log/app.log")
grep -q 'PageSize=Letter .*Duplex=DuplexNoTumble.* duplex=1' <<<"$plan" || zz_fail "job 1 did not follow the defaults: $plan"
echo "ok   a job without sides or media prints with the defaults: $plan"

# Set-Printer-Attributes from an IPP client.
# ipptool expands no variable in an attribute's name: the test file of
# Set-Printer-Attributes is written for each one.
setattr() {  # setattr NAME VALUE STATUS
    local got
    cat >"$za_work/set-$1.test" <<TEST
{
	NAME "Set-Printer-Attributes $1=$2"
	OPERATION Set-Printer-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri \$uri
	ATTR name requesting-user-name \$user
	GROUP printer-attributes-tag
	ATTR keyword $1 $2
}
TEST
    got=$(ipptool -tv "$uri" "$za_work/set-$1.test" 2>&1 | sed -n 's/^ *status-code = \([a-z-]*\).*/\1/p' | head -1) || true
    check "Set-Printer-Attributes $1=$2" "$got" "$3"
}
setattr sides-default two-sided-short-edge successful-ok
check "sides-default after Set-Printer-Attributes" "$(attr sides-default)" two-sided-short-edge
setattr sides-default one-sided successful-ok
check "sides-default after a second Set-Printer-Attributes" "$(attr sides-default)" one-sided
setattr media-default iso_a5_148x210mm successful-ok
check "media-default after Set-Printer-Attributes" "$(attr media-default)" iso_a5_148x210mm
setattr sides-default two-sided client-error-attributes-or-values-not-supported
setattr media-default na_ledger_11x17in client-error-attributes-or-values-not-supported
check "sides-default after a refused value" "$(attr sides-default)" one-sided
grep -q 'sides-default' <<<"$(attr printer-settable-attributes)" ||
    zz_fail "printer-settable-attributes does not list sides-default"
echo "ok   printer-settable-attributes lists sides-default"

# A printer just added: its own printer-id, deleted at once.
za_add_printer second
up_time=$(attr printer-up-time second)
first_id=$(attr printer-id)
second_id=$(attr printer-id second)
[ "$first_id" -ge 1 ] && [ "$second_id" -ge 1 ] && [ "$first_id" != "$second_id" ] ||
    zz_fail "printer-id of zz is '$first_id', of the printer just added '$second_id'"
echo "ok   printer-id: zz $first_id, the printer just added $second_id"
[ "$up_time" -ge 1 ] || zz_fail "the printer just added reports printer-up-time '$up_time'"
echo "ok   printer-up-time of the printer just added: $up_time"
out=$("$app" delete -d second 2>&1) || zz_fail "delete of the printer just added failed: $out"
if "$app" printers | grep -qx second; then zz_fail "the deleted printer is still listed"; fi
echo "ok   delete -d second: gone from the printers"

# Formats: PostScript refused in the request, PDF taken.
printf '%%!PS-Adobe-3.0\n72 72 moveto (PostScript) show showpage\n' >"$za_work/sample.ps"
zz_make_pdf "$za_work/doc.pdf" 1
send() {  # send FILE FORMAT: the status of its Print-Job
    ipptool -tv -d format="$2" -f "$1" "$uri" "$za_lib_dir/print-job-format.test" 2>&1 |
        sed -n 's/^ *status-code = \([a-z-]*\).*/\1/p' | head -1
}
check "Print-Job of PostScript as application/postscript" "$(send "$za_work/sample.ps" application/postscript)" \
    client-error-document-format-not-supported
check "Print-Job of PostScript as application/octet-stream" "$(send "$za_work/sample.ps" application/octet-stream)" \
    client-error-document-format-not-supported
check "Print-Job of a PDF as application/octet-stream" "$(send "$za_work/doc.pdf" application/octet-stream)" successful-ok
if grep -q 'format .application/postscript' "$za_work/log/app.log"; then
    zz_fail "a PostScript job was made: $(grep 'application/postscript' "$za_work/log/app.log" | tail -2)"
fi

# What is advertised.
check "print-quality-supported" "$(attr print-quality-supported)" normal
check "media-source-supported" "$(attr media-source-supported)" tray-1,manual,auto
check "ipp-features-supported" "$(attr ipp-features-supported)" ipp-everywhere
uris=$(attr printer-uri-supported | tr ',' '\n' | wc -l)
security=$(attr uri-security-supported | tr ',' '\n' | wc -l)
check "uri-security-supported values for $uris printer-uri-supported" "$security" "$uris"
za_server_alive
