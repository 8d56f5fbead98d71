#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer and runs the tests of one label (default: xlink) inside a private
# network namespace with only loopback up. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh tsan
# A longer history keeps the stacks of OpenCV's pool workers, so that their reports match the
# suppression of the pool; with the default the worker's stack is often lost. Tests that fork a child
# which goes on with threads of its own (the library's fork handling) need die_after_fork=0: the
# sanitizer cannot follow such a child, but it should not kill it either.
# Every process writes its reports to a file of its own under build/tsan/reports: the emulators
# that tests start write their standard error into a log their fixture deletes, so a report there
# would otherwise be lost unless the test happened to fail. Any report file fails the run.
reports=$PWD/build/tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=7:die_after_fork=0:suppressions=$PWD/scripts/tsan.supp:log_path=$reports/tsan}
export ZELVIO_LEVEL=${ZELVIO_LEVEL:-warn}
# The sanitizer slows everything down several times over; the tests' deadlines grow to match.
export ZELVIO_TEST_TIME_FACTOR=${ZELVIO_TEST_TIME_FACTOR:-3}
label=${1:-xlink}
shift || true
jobs=${ZELVIO_TEST_JOBS:-$(nproc)}
run_ctest="ip link set lo up && ctest --test-dir build/tsan -j $jobs --output-on-failure --timeout 300 -L $label $*"
status=0
if [ "$(id -u)" -eq 0 ]; then
  unshare -n sh -c "$run_ctest" || status=$?
else
  unshare -rn sh -c "$run_ctest" || status=$?
fi
if [ -n "$(ls -A "$reports")" ]; then
  echo "tsan.sh: ThreadSanitizer reports (one file per process):"
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  status=1
fi
exit "$status"
