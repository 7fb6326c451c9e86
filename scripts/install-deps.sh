#!/usr/bin/env bash
# Installs what the build, the demo and the tests need from Debian's
# packages, and nothing when everything is there already.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config libcups2-dev libjbig-dev libpng-dev googletest libgtest-dev
  # tests and demo: JBIG-KIT's reference tools, the real CUPS chain;
  # ipptool (job states) and python3 (raster and page checks) for the CUPS tests
  jbigkit-bin cups cups-client cups-filters ghostscript cups-ipp-utils python3
  # the benchmark's text document: the README and man pages typeset by groff
  groff-base
  # the fuzz target
  clang libclang-rt-14-dev
  # the printer application (Ghostscript, above, renders its PDF jobs)
  libpappl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
