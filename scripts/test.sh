#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: once plainly and once
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/build.sh build
(cd build && ctest -j "$(nproc)" --output-on-failure)

bash scripts/build.sh build-tsan -DKELVORA_TSAN=ON
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j "$(nproc)" --output-on-failure)
