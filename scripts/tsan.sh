#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer and runs the tests of one label (default: xlink) inside a private
# network namespace with only loopback up. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh tsan
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
export ZELVIO_LEVEL=${ZELVIO_LEVEL:-warn}
label=${1:-xlink}
shift || true
run_ctest="ip link set lo up && ctest --test-dir build/tsan -j $(nproc) --output-on-failure --timeout 300 -L $label $*"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c "$run_ctest"
else
  exec unshare -rn sh -c "$run_ctest"
fi
