#!/usr/bin/env bash
# Configures a project that adds the source tree with add_subdirectory, once with the defaults (the
# library alone) and once with the emulator, and checks which targets each brings.
#   subdirectory_test.sh <source dir>
set -euo pipefail
source=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-subdirectory.XXXXXX")
trap 'rm -rf "$work"' EXIT
for emulator in OFF ON; do
  if ! cmake -S "$here/subdirectory" -B "$work/build-$emulator" -DZELVIO_SOURCE="$source" -DZELVIO_BUILD_EMULATOR=$emulator \
       >"$work/configure.log" 2>&1 || ! grep -q 'embedding checks passed' "$work/configure.log"; then
    cat "$work/configure.log"
    echo "FAIL: add_subdirectory with ZELVIO_BUILD_EMULATOR=$emulator" >&2
    exit 1
  fi
done
echo "add_subdirectory passes with and without the emulator"
