#!/usr/bin/env bash
# Sets up the machine, builds and installs the appliance software, then runs
# the daemon in the foreground as the appliance's service does (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
cmake --install build >/dev/null
ldconfig
mkdir -p /var/kelvora/trace /var/log/kelvora
exec /usr/local/bin/kelvora-daemon
