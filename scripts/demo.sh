#!/usr/bin/env bash
# Sets up, builds in Release, starts the device emulator (with a detection model it knows), runs the
# main example against it (colour with detections, stereo depth and a point cloud, live in the
# browser visualizer) and stops the emulator when the example ends. Both run in a private network namespace with only loopback up,
# so the demo never reaches beyond this machine. Build output goes to build/demo.log; the console
# shows one line per step. Paths are taken relative to the folder the demo was started from:
#   scripts/demo.sh [seconds] [output folder]
set -euo pipefail
usage() {
  echo "usage: scripts/demo.sh [seconds] [output folder]" >&2
  exit 2
}
[ $# -le 2 ] || usage
seconds=${1:-10}
out=${2:-frames}
# Checked before anything is installed or built, and named as this script's argument (the example
# that takes it on counts its arguments differently).
if ! [[ $seconds =~ ^([0-9]+(\.[0-9]*)?|\.[0-9]+)$ ]] || ! awk -v s="$seconds" 'BEGIN { exit !(s > 0) }'; then
  echo "scripts/demo.sh: the seconds to run must be a positive number, not '$seconds'" >&2
  usage
fi
case "$out" in /*) ;; *) out=$PWD/$out ;; esac
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/release
log=$root/build/demo.log
mkdir -p "$root/build"
: >"$log"

step() { echo "[demo] $*"; }
fail() {
  echo "[demo] $* failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
}

step "installing what is missing (output in $log)"
scripts/setup.sh --no-test-tools >>"$log" 2>&1 || fail "installing"

step "configuring the Release build in $bin"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$bin" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZELVIO_BUILD_TESTS=OFF >>"$log" 2>&1 || fail "configuring"

# One line for the whole build: on a terminal it counts up in place, otherwise it is printed once.
progress=""
while IFS= read -r line; do
  echo "$line" >>"$log"
  if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
    progress="building ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
    [ -t 1 ] && printf '\r[demo] %s' "$progress"
  fi
done < <(cmake --build "$bin" -j "${ZELVIO_JOBS:-$(nproc)}" 2>&1; echo "build exit $?")
grep -qx 'build exit 0' "$log" || { [ -t 1 ] && echo; fail "building"; }
# Ninja counts the steps it looked at; those it found up to date on the way are not run.
done_line="building: nothing to do"
[ -n "$progress" ] && done_line="building: done (ran ${progress#building } steps)"
if [ -t 1 ]; then printf '\r[demo] %s\033[K\n' "$done_line"; else step "$done_line"; fi

# The detection model and the device description that knows it.
scripts/demo_device.sh "$bin"

step "starting the emulator in a private network namespace (its log: $bin/emulator.log)"
run='
set -eu
ip link set lo up
"$0/emulator/zelvio-emulator" --description "$0/demo-device.json" >"$0/emulator.out" 2>"$0/emulator.log" &
emulator=$!
trap "kill $emulator 2>/dev/null || true; wait $emulator 2>/dev/null || true" EXIT
# The emulator prints one line when a host can open it.
tries=0
until grep -q ready "$0/emulator.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ $tries -gt 300 ] || ! kill -0 $emulator 2>/dev/null; then echo "[demo] the emulator did not start; see $0/emulator.log" >&2; exit 1; fi
  sleep 0.1
done
cat "$0/emulator.out"
# The visualizer listens on loopback inside this namespace; the host side reaches it through one
# Unix socket per port in the build folder (see the forwarders started outside).
inner=""
for port in 8082 8765; do
  rm -f "$0/visualizer-$port.sock"
  socat UNIX-LISTEN:"$0/visualizer-$port.sock",fork TCP:127.0.0.1:$port 2>/dev/null &
  inner="$inner $!"
done
trap "kill $emulator $inner 2>/dev/null || true; wait $emulator 2>/dev/null || true" EXIT
"$0/examples/camera_stereo_live" "" "$@" "$0/demo-detector.model"
'
# Loopback ports of this machine that lead to the visualizer inside the namespace: open
# http://localhost:8082 while the example runs.
forwarders=()
for port in 8082 8765; do
  socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$bin/visualizer-$port.sock" 2>/dev/null &
  forwarders+=($!)
done
trap 'for p in "${forwarders[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# The example itself says where the visualizer is once it runs; here only a port that cannot be
# forwarded is told (socat ends at once when another program holds it).
sleep 0.2
for i in "${!forwarders[@]}"; do
  kill -0 "${forwarders[$i]}" 2>/dev/null || step "port $(( i == 0 ? 8082 : 8765 )) of this machine is taken: the visualizer cannot be reached from outside the demo"
done
status=0
if [ "$(id -u)" -eq 0 ]; then
  unshare -n sh -c "$run" "$bin" "$seconds" "$out" || status=$?
else
  unshare -rn sh -c "$run" "$bin" "$seconds" "$out" || status=$?
fi
[ $status -eq 0 ] && step "frames are in $out"
exit $status
