#!/usr/bin/env bash
# Typesets the project's README and man pages with groff into a PDF of
# PAGES A4 text pages (default 20): the set over again until there are
# enough, cut at PAGES. The benchmark's text document for jobs through
# CUPS, made on any machine with groff and Ghostscript.
#
#   bench/make_text_pdf.sh OUT.pdf [PAGES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1 pages=${2:-20}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Markdown as man(7) source: headings, paragraphs, code blocks as
# preformatted text, table rows as lines of their own.
awk -v title="README" '
    BEGIN { print ".TH " title " 7 \"\" zovozezuv"; pre = 0 }
    /^```/ { pre = !pre; print (pre ? ".nf\n.ft CR" : ".ft R\n.fi"); next }
    { gsub(/\\/, "\\e"); sub(/^[.\047]/, "\\\\&&") }
    pre { print; next }
    /^# / { sub(/^# /, ""); print ".SH \"" $0 "\""; next }
    /^##+ / { sub(/^##+ /, ""); print ".SS \"" $0 "\""; next }
    /^\|/ { print ".br"; print; next }
    /^$/ { print ".PP"; next }
    { print }
' "$root/README.md" >"$tmp/readme.7"

sources=("$tmp/readme.7" "$root"/man/*.[1-9])
list=()
have=0
while [ "$have" -lt "$pages" ]; do
    list+=("${sources[@]}")
    groff -Tps -man -dpaper=a4 -P-pa4 "${list[@]}" >"$tmp/doc.ps"
    have=$(grep -c '^%%Page:' "$tmp/doc.ps")
done
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=a4 -dFirstPage=1 -dLastPage="$pages" \
    -sOutputFile="$out" "$tmp/doc.ps"
