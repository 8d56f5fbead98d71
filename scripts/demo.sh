#!/usr/bin/env bash
# Sets up, builds in Release, starts the device emulator, runs the main example against it and stops
# the emulator when the example ends. Both run in a private network namespace with only loopback up,
# so the demo never reaches beyond this machine. Arguments go to the example after the device name:
#   scripts/demo.sh [seconds] [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release -DZELVIO_BUILD_TESTS=OFF
bin=$PWD/build/release

run='
set -eu
ip link set lo up
"$0/emulator/zelvio-emulator" --tcp 127.0.0.1:11490 --discovery 2>"$0/emulator.log" &
emulator=$!
trap "kill $emulator 2>/dev/null || true; wait $emulator 2>/dev/null || true" EXIT
"$0/examples/camera_stereo_live" 127.0.0.1 "$@"
'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c "$run" "$bin" "$@"
else
  exec unshare -rn sh -c "$run" "$bin" "$@"
fi
