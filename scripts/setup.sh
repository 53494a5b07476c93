#!/usr/bin/env bash
# Installs everything the build, the daemon and the tests need. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libspdlog-dev libfmt-dev nlohmann-json3-dev libmicrohttpd-dev
  libgtest-dev googletest
  wireshark-common netcat-openbsd zip unzip tar pigz iproute2 coreutils
  util-linux procps curl strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # dumpcap asks whether non-root users may capture; answer it up front.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
