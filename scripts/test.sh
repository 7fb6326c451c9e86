#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite on the
# normal build, then again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the raster fuzzer for a bounded time (FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The project's own code builds without a warning, -Wconversion and
# -Wshadow included.
bash scripts/build.sh strict
ctest --preset strict -j "$(nproc)"

bash scripts/sanitize.sh
bash scripts/fuzz.sh
