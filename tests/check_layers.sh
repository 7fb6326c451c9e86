#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
# The layers, from the bottom: services, convert, job, then the two front
# ends, filter and printer_app, which never include each other. The
# inspector (tools) reads the printer stream on its own: it may use the
# services only.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

rank() {
    case $1 in
    services) echo 0 ;;
    convert) echo 1 ;;
    job) echo 2 ;;
    filter | printer_app) echo 3 ;;
    *) echo -1 ;;
    esac
}

status=0
while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
    from=${file%%/*}
    to=${included%%/*}
    [ "$from" = "$to" ] && continue
    bad=
    if [ "$from" = tools ]; then
        [ "$to" = services ] || bad=yes
    elif [ "$(rank "$to")" -lt 0 ] || [ "$(rank "$to")" -ge "$(rank "$from")" ]; then
        bad=yes
    fi
    if [ -n "$bad" ]; then
        echo "layers: $file includes $included" >&2
        status=1
    fi
done < <(grep -HE '^#include "' services/* convert/* job/* filter/* tools/* printer_app/* 2>/dev/null || true)
[ $status -eq 0 ] && echo "layers: no upward include"
exit $status
