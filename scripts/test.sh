#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: plainly, under
# ThreadSanitizer, and under AddressSanitizer with UndefinedBehaviorSanitizer
# and leak detection.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/build.sh build
(cd build && ctest -j "$(nproc)" --output-on-failure)

bash scripts/build.sh build-tsan -DKELVORA_TSAN=ON
# The race detector slows every process several times over: with half the
# jobs, a tool that fails at once still ends within the 100 ms that a start
# allows it. Its default second of sleep at every exit would count against
# the daemon's bound on how long a stop takes.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" \
  ctest -j "$(( ($(nproc) + 1) / 2 ))" --output-on-failure)

bash scripts/build.sh build-asan -DKELVORA_ASAN=ON
bash scripts/asan-ctest.sh build-asan
