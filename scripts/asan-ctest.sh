#!/usr/bin/env bash
# Runs ctest in an AddressSanitizer build: asan-ctest.sh <dir> [ctest args...]
# Every process of the run (tests, the daemon, the capture helpers they
# start) writes its sanitizer reports into <dir>/sanitizer-reports, so a
# report from a child whose output or exit status nobody reads still fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "$1")
shift
reports=$dir/sanitizer-reports
mkdir -p "$reports"
find "$reports" -maxdepth 1 -type f -name 'report.*' -delete

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/report"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
status=0
(cd "$dir" && ctest -j "$(nproc)" --output-on-failure "$@") || status=$?

found=$(find "$reports" -maxdepth 1 -type f -name 'report.*' | sort)
if [ -n "$found" ]; then
  for report in $found; do
    echo "=== $report"
    cat "$report"
  done
  echo "asan-ctest: $(echo "$found" | wc -l) sanitizer report(s), see above" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
