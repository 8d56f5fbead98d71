#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test inside a
# private network namespace with only loopback up, so no search or broadcast leaves the machine.
# Extra arguments go to ctest (for example: -L xlink, -R Queue). Prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
scripts/setup.sh
setup_done=$SECONDS
# Warnings fail the build here, so none creeps in unseen.
scripts/build.sh asan -DZELVIO_WERROR=ON
build_done=$SECONDS

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ZELVIO_LEVEL=${ZELVIO_LEVEL:-warn}
# Sanitizers make everything slower and the machine may be busy: the tests' deadlines for events
# (and the time-outs they hand the library) grow by this factor. Only a hang reaches them.
export ZELVIO_TEST_TIME_FACTOR=${ZELVIO_TEST_TIME_FACTOR:-3}

run_ctest="ip link set lo up && ctest --test-dir build/asan -j $(nproc) --output-on-failure --timeout 360 $*"
status=0
if [ "$(id -u)" -eq 0 ]; then
  unshare -n sh -c "$run_ctest" || status=$?
else
  unshare -rn sh -c "$run_ctest" || status=$?
fi
tests_done=$SECONDS
# Why each failed test failed, again at the end, where a long run's output is read first.
[ "$status" -eq 0 ] || /usr/bin/python3 scripts/failure_digest.py build/asan/Testing/Temporary || true

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
echo "test.sh: set-up $(minutes $((setup_done - started))), build $(minutes $((build_done - setup_done))), tests $(minutes $((tests_done - build_done))) (load average $(cut -d' ' -f1-3 /proc/loadavg), disk free $(df -h --output=avail . | tail -1 | tr -d ' '))"
exit "$status"
