#!/usr/bin/env bash
# Configures and builds one of the presets of CMakePresets.json (default:
# "default", into build/; "strict" as CI builds it, into build/ too;
# "sanitize" into build-sanitize/, "fuzz" into build-fuzz/). More CMake
# options may follow. "default" and "strict" each set ZOVOZEZUV_STRICT, so
# whichever ran last is what build/ holds.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
