#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test inside a
# private network namespace with only loopback up, so no search or broadcast leaves the machine.
# Extra arguments go to ctest (for example: -L xlink, -R Queue).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh asan

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ZELVIO_LEVEL=${ZELVIO_LEVEL:-warn}

run_ctest="ip link set lo up && ctest --test-dir build/asan -j $(nproc) --output-on-failure --timeout 120 $*"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c "$run_ctest"
else
  exec unshare -rn sh -c "$run_ctest"
fi
