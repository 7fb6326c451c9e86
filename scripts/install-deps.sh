#!/usr/bin/env bash
# Installs what the build, the demo and the tests need from Debian's
# packages, and nothing when everything is there already.
#
# scripts/package.sh sources it for install_missing and apt_update (it
# then only defines them), so that apt's lists are updated once in a run
# that installs both its tools and the build dependencies.

# apt_update: apt-get update, once in a shell however often it is called.
apt_updated=
apt_update() {
  [ -z "$apt_updated" ] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  apt_updated=yes
}

# install_missing WHO PACKAGE...: installs, as root, those of the packages
# that are not installed; WHO names the caller in its messages.
install_missing() {
  local who=$1 p missing=()
  shift
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "$who: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Sourced, it stops here.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config libcups2-dev libjbig-dev libpng-dev libjpeg-dev libpam0g-dev googletest libgtest-dev
  # tests and demo: JBIG-KIT's reference tools, the real CUPS chain;
  # ipptool (job states) and python3 (raster and page checks) for the CUPS tests
  jbigkit-bin cups cups-client cups-filters ghostscript cups-ipp-utils python3
  # the benchmark's text document: the README and man pages typeset by groff
  groff-base
  # the fuzz target
  clang libclang-rt-14-dev
  # the printer application (Ghostscript, above, renders its PDF jobs);
  # avahi's client header for its DNS-SD guard
  libpappl-dev libavahi-client-dev
  # the web interface test: curl fetches the pages, headless Chromium
  # shows them; the remote-client test's network namespaces and veth pair
  curl chromium iproute2
)
install_missing install-deps "${packages[@]}"
