#!/usr/bin/env bash
# Runs ctest in an AddressSanitizer build: asan-ctest.sh <dir> [ctest args...]
# No sanitizer report may pass unseen, even from a child whose exit status
# nobody reads (the daemon, the capture helpers): AddressSanitizer and
# LeakSanitizer write theirs into <dir>/sanitizer-reports; the
# UndefinedBehaviorSanitizer of the combined runtime ignores log_path and
# writes to standard error, which ctest keeps for every test, passed or not.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "$1")
shift
reports=$dir/sanitizer-reports
mkdir -p "$reports"
find "$reports" -maxdepth 1 -type f -name 'report.*' -delete

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/report"
export LSAN_OPTIONS="print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
(cd "$dir" && ctest -j "$(nproc)" --output-on-failure "$@") || status=$?

found=$(find "$reports" -maxdepth 1 -type f -name 'report.*' | sort)
for report in $found; do
  echo "=== $report"
  cat "$report"
done
log=$dir/Testing/Temporary/LastTest.log
undefined=$(grep -c -E 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$log" || true)
if [ "$undefined" -gt 0 ]; then
  grep -n -B2 -A12 -E 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$log"
fi
if [ -n "$found" ] || [ "$undefined" -gt 0 ]; then
  echo "asan-ctest: $(echo "$found" | grep -c . || true) report file(s), $undefined report(s) in $log" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
