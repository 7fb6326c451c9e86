#!/usr/bin/env bash
# The project's version is set once, by project() in the top CMakeLists.txt.
# This checks that every other place that states it says the same: the
# version of debian/changelog's latest entry, the PPD's FileVersion and
# NickName, and the title lines of the man pages in man/.
#
#   check-version.sh [VERSION]
#
# VERSION is the one CMake was configured with (ctest and debian/rules pass
# it); without it, the one in CMakeLists.txt's project() line.
set -euo pipefail
cd "$(dirname "$0")/.."

version=${1:-$(sed -n 's/^project(zovozezuv VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)}
if [ -z "$version" ]; then
    echo "check-version: no version given and none found in CMakeLists.txt's project() line" >&2
    exit 1
fi

# debian/changelog's first line, "zovozezuv (VERSION) unstable; ...": the
# package is native (its packaging lives in this tree), so the package's
# version is the project's, with no Debian revision.
changelog_version() {
    sed -n '1s/^zovozezuv (\([^)]*\)).*/\1/p' debian/changelog
}

failures=0
expect() { # expect WHERE FOUND
    if [ "$2" != "$version" ]; then
        echo "check-version: $1 says '${2}', the project is $version" >&2
        failures=$((failures + 1))
    fi
}

expect "debian/changelog's version" "$(changelog_version)"
expect "cups/zovozezuv.ppd's *FileVersion" "$(sed -n 's/^\*FileVersion: "\(.*\)"\r\{0,1\}$/\1/p' cups/zovozezuv.ppd)"
expect "cups/zovozezuv.ppd's *NickName" "$(sed -n 's/^\*NickName: ".*, zovozezuv \(.*\)"\r\{0,1\}$/\1/p' cups/zovozezuv.ppd)"
# Every man page of man/, so that a page added there is checked too.
for page in man/*.[1-9]; do
    expect "$page's .TH line" "$(sed -n 's/^\.TH .* "zovozezuv \([^"]*\)".*/\1/p' "$page")"
done

[ "$failures" -eq 0 ] || exit 1
echo "check-version: $version everywhere"
