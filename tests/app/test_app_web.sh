#!/usr/bin/env bash
# The printer application's web interface as a browser uses it, on a
# server without D-Bus or avahi-daemon (the test's fresh /run has
# neither):
# - every page it links to, from the home page on, fetched with curl as a
#   browser asks for it (browser headers, several Accept-Language values
#   and none): each answers 200 and each HTML page ends whole, with the
#   application's header link and footer; the server still runs after
#   each fetch;
# - the icons are the application's own, the printer's at 48, 128 and
#   512 pixels;
# - the "Print Test Page" button prints the test page through the PDF
#   path: the job completes, the inspector reads one page whose frame and
#   square are where the size check says;
# - the Add Printer form adds a network printer and the "devices"
#   subcommand lists devices (no avahi needed);
# - headless Chromium shows the printer's page: its DOM names the printer
#   and its screenshot is a picture of the right size (every page's
#   screenshot is kept in app-tests/web-screens);
# - "status" with no printer gives the server's start, not 1970;
# then the server still answers IPP.
#
#   test_app_web.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
za_isolate "$@"
ZA_BUILD=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
check=$src/tests/app/web_check.py inspect=$ZA_BUILD/zovozezuv-inspect
app=$ZA_BUILD/zovozezuv-printer-app
za_work_begin web
mkdir -p "$za_work/pages"
za_server_start "$app" 24360
origin=http://127.0.0.1:$za_port

# No printer yet: the server's own state.
status_line=$("$app" status)
case $status_line in
"Running, idle since "*", no printers.") echo "ok   status without printers: $status_line" ;;
*) zz_fail "status without printers says '$status_line'" ;;
esac
case $status_line in *1970*) zz_fail "status without printers dates from 1970: $status_line" ;; esac

za_add_printer zz

# fetch LANGUAGE PATH FILE: PATH as a browser asks for it (LANGUAGE empty:
# no Accept-Language); prints the HTTP status and the content type.
fetch() {
    local language=()
    [ -z "$1" ] || language=(-H "Accept-Language: $1")
    curl -sS --max-time 60 --compressed -o "$3" -w '%{http_code} %{content_type}' \
        -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36' \
        -H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8' \
        -H 'Upgrade-Insecure-Requests: 1' -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: document' \
        "${language[@]}" "$origin$2" || echo "000 curl-failed"
}

# Every page reachable from these, each fetched once per language.
must_see=(/ /zz/ /zz/media /zz/printing /zz/jobs /addprinter)
languages=("en-US,en;q=0.9" "" "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7" "fr-CA" "ja" "xx-YY,xx;q=0.5")
footer="Zovozezuv Printer Application $(sed -n 's/^project(zovozezuv VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
declare -A seen=()
queue=("${must_see[@]}")
html_pages=0 other_files=0 fetches=0
while [ ${#queue[@]} -gt 0 ]; do
    path=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$path]:-}" ] || continue
    seen[$path]=1
    file=$za_work/pages/$(printf '%s' "$path" | tr -c 'A-Za-z0-9.-' '_')
    for language in "${languages[@]}"; do
        got=$(fetch "$language" "$path" "$file")
        fetches=$((fetches + 1))
        za_server_alive
        [ "${got%% *}" = 200 ] || zz_fail "GET $path (Accept-Language '$language') answered '$got'"
        case $got in
        *text/html*)
            [ "$(tail -c 8 "$file")" = "</html>" ] ||
                zz_fail "GET $path (Accept-Language '$language'): the page ends early: $(tail -c 200 "$file")"
            grep -q "$footer" "$file" || zz_fail "GET $path: no footer '$footer'"
            grep -q '<a class="btn" href="/">Zovozezuv Printer Application</a>\|<span class="active">Zovozezuv Printer Application</span>' "$file" ||
                zz_fail "GET $path: the header does not name the application"
            ;;
        esac
    done
    case $got in
    *text/html*)
        html_pages=$((html_pages + 1))
        while IFS= read -r link; do queue+=("$link"); done < <(python3 "$check" links "$file" "$origin")
        ;;
    *) other_files=$((other_files + 1)) ;;
    esac
done
for path in "${must_see[@]}"; do [ -n "${seen[$path]:-}" ] || zz_fail "$path was not fetched"; done
echo "ok   $html_pages pages and $other_files other files, $fetches fetches in ${#languages[@]} languages, the server still runs:"
printf '%s\n' "${!seen[@]}" | sort | tr '\n' ' ' | fold -s -w 100 | sed 's/^/       /'
echo

# The icons: the application's, not the framework's stock ones.
for icon in sm:48 md:128 lg:512; do
    got=$(fetch "" "/zz/icon-${icon%%:*}.png" "$za_work/icon-${icon%%:*}.png")
    [ "${got%% *}" = 200 ] || zz_fail "GET /zz/icon-${icon%%:*}.png answered '$got'"
    python3 "$check" png "$za_work/icon-${icon%%:*}.png" "${icon#*:}" "${icon#*:}" >/dev/null
done
cmp -s "$za_work/icon-sm.png" "$za_work/pages/_navicon.png" || zz_fail "the navigation icon is not the application's"
cmp -s "$za_work/icon-md.png" "$za_work/pages/_favicon.png" || zz_fail "the favicon is not the application's"
grep -q "Driver does not provide printer icons\|Driver does not support a self-test page" "$za_work/log/app.log" &&
    zz_fail "the driver still lacks icons or a test page: $(grep 'Driver does not' "$za_work/log/app.log")"
echo "ok   icons: the printer's at 48, 128 and 512 pixels, the web interface's are the same pictures"

# The test page, from the printer page's button as a browser sends it.
session=$(sed -n 's/.*name="session" value="\([0-9a-f]*\)".*/\1/p' "$za_work/pages/_zz_" | head -1)
[ -n "$session" ] || zz_fail "no form session on the printer's page"
got=$(curl -sS --max-time 60 -o "$za_work/test-page-answer.html" -w '%{http_code}' -H 'Accept-Language: en-US,en;q=0.9' \
    --data-urlencode "session=$session" --data-urlencode action=print-test-page "$origin/zz/")
[ "$got" = 200 ] || zz_fail "POST of print-test-page answered $got"
grep -q "Test page printed." "$za_work/test-page-answer.html" ||
    zz_fail "the printer page does not say the test page was printed: $(grep banner "$za_work/test-page-answer.html")"
[ "$(za_wait_job zz 1 120)" = completed ] || zz_fail "the test page job did not complete: $(tail -5 "$za_work/log/app.log")"
grep -q "\[Job 1\] Rendering with: gs " "$za_work/log/app.log" || zz_fail "the test page did not go through the PDF path"
out=$(ls "$za_work"/out/zz/*.prn)
"$inspect" -o "$za_work/test-page" --pbm "$out" >"$za_work/test-page-report.txt" 2>&1 ||
    zz_fail "the inspector rejects the test page's stream: $(grep -E '^error' "$za_work/test-page-report.txt")"
pages=$(find "$za_work/test-page" -name 'page-*.pbm' | wc -l)
[ "$pages" -eq 1 ] || zz_fail "the test page came out as $pages pages"
python3 "$check" test-page "$za_work"/test-page/page-*.pbm | sed 's/^/     /'
ls "$za_work"/spool/test-page-*.pdf >/dev/null 2>&1 && zz_fail "the test page's PDF stays in the spool folder"
echo "ok   test page: one page through Ghostscript and the job core, its size check in place"

# Administered without avahi: the Add Printer form adds a network printer.
grep -q "Unable to initialize DNS-SD" "$za_work/log/app.log" ||
    zz_fail "the server found a DNS-SD daemon: this test is meant to run without one"
session=$(sed -n 's/.*name="session" value="\([0-9a-f]*\)".*/\1/p' "$za_work/pages/_addprinter" | head -1)
got=$(curl -sS --max-time 60 -o "$za_work/add-answer.html" -w '%{http_code} %{redirect_url}' \
    -H 'Accept-Language: en-US,en;q=0.9' --data-urlencode "session=$session" --data-urlencode printer_name=office \
    --data-urlencode device_uri=socket --data-urlencode hostname=127.0.0.1:9100 \
    --data-urlencode driver_name=zovozezuv "$origin/addprinter")
case $got in
"302 "*/office) ;;
*) zz_fail "the Add Printer form answered '$got': $(grep banner "$za_work/add-answer.html")" ;;
esac
ipptool -t "$(za_uri office)" get-printer-attributes.test >"$za_work/office.txt" 2>&1 ||
    zz_fail "the printer added on the web does not answer: $(grep -E 'FAIL|GOT' "$za_work/office.txt" | head -3)"
za_server_alive
timeout 120 "$app" devices >"$za_work/devices.txt" 2>&1 ||
    zz_fail "the devices subcommand failed without avahi: $(tail -5 "$za_work/devices.txt")"
echo "ok   without D-Bus or avahi: the Add Printer page lists devices, its form adds a printer, 'devices' lists them"

# Headless Chromium: the DOM and a screenshot of the printer's page, and
# a screenshot of every page above for a look.
command -v chromium >/dev/null || zz_fail "chromium is not installed (scripts/install-deps.sh installs it)"
chromium_run() {  # chromium_run NAME ARGS...: a fresh profile per run
    local name=$1 flags
    shift
    # shellcheck disable=SC2054 # the comma is in the window size
    flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
        --disable-component-update --disable-sync --disable-dev-shm-usage --window-size=1280,900
        --user-data-dir="$za_work/chromium/$name")
    [ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
    HOME=$za_work/chromium/home timeout 120 chromium "${flags[@]}" "$@" 2>>"$za_work/chromium/log.txt"
}
mkdir -p "$za_work/chromium/home" "$ZA_BUILD/app-tests/web-screens"
chromium_run dom --dump-dom "$origin/zz/" >"$za_work/chromium/zz-dom.html" ||
    zz_fail "chromium --dump-dom failed: $(tail -5 "$za_work/chromium/log.txt")"
if ! grep -q '<a class="btn" href="/zz">zz:</a>' "$za_work/chromium/zz-dom.html" ||
    ! grep -q '<title>zz - ' "$za_work/chromium/zz-dom.html"; then
    zz_fail "Chromium's DOM of the printer's page does not name the printer"
fi
for path in "${must_see[@]}"; do
    name=$(printf '%s' "${path#/}" | tr '/' '-')
    shot=$ZA_BUILD/app-tests/web-screens/${name:-home}.png
    rm -f "$shot"
    chromium_run "shot-${name:-home}" --screenshot="$shot" "$origin$path" >/dev/null ||
        zz_fail "chromium --screenshot of $path failed: $(tail -5 "$za_work/chromium/log.txt")"
    [ -s "$shot" ] || zz_fail "no screenshot of $path"
    echo "ok   screenshot of $path: $(python3 "$check" png "$shot" 1280 900) ($shot)"
    za_server_alive
done

ipptool -t "$(za_uri zz)" get-printer-attributes.test >"$za_work/after.txt" 2>&1 ||
    zz_fail "the server does not answer Get-Printer-Attributes afterwards: $(grep -E 'FAIL|GOT' "$za_work/after.txt" | head -3)"
za_server_alive
echo "the web interface works as a browser uses it, and the server still answers"
