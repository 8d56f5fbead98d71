#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for a bounded time, a few at once: fuzz.sh [seconds per target, default 60] [targets at once, default 3]
# [targets, default all]
# Any sanitizer report (UBSan halts too) fails its target and keeps the input that caused it under
# build/fuzz/findings/<target>/; each target's corpus (build/fuzz/corpus/<target>) starts from seeds
# built from the tests' fixtures and grows from run to run. Logs are in build/fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
seconds=${1:-60}
parallel=${2:-3}
all_targets=(parse_message link_events rpc_reply calibration archive bspatch pipeline_schema description proto_message
  nn_archive mcap crash_dump visualizer config_files gate_reply zoo_reply startup_notices telemetry_answers frontend_http
  device_messages bootloader_config pipeline_runners discovery_reply device_log replay_archive emulator_requests gate_usb_reply
  telemetry_cache emulator_gate_requests zoo_cache telemetry_queue bootloader_reply
  emulator_bootloader_requests events_service)
# Targets that talk to servers of their own (stand-ins, or the library's) over loopback: each runs in
# a private network namespace. Their seeds are committed under fuzz/seeds/<target>.
networked=" visualizer gate_reply zoo_reply startup_notices telemetry_answers frontend_http telemetry_queue emulator_bootloader_requests events_service "
targets=("${all_targets[@]}")
if [ $# -gt 2 ]; then targets=("${@:3}"); fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
sanitizers="address,undefined"
CC=clang CXX=clang++ cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVIO_BUILD_TESTS=OFF -DZELVIO_BUILD_EXAMPLES=OFF -DZELVIO_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=$sanitizers" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$sanitizers" >/dev/null
# The targets listed here do without the seeds of make_fuzz_seeds (which links the emulator's parts
# too).
seeders=(make_parser_seeds)
for target in "${targets[@]}"; do
  case "$target" in parse_message | device_messages | pipeline_runners | discovery_reply | replay_archive | archive | bspatch | gate_reply | zoo_reply | startup_notices | telemetry_answers | frontend_http | gate_usb_reply | telemetry_cache | emulator_gate_requests | zoo_cache | telemetry_queue | bootloader_reply | emulator_bootloader_requests | events_service) ;;
    *) seeders=(make_parser_seeds make_fuzz_seeds) ;;
  esac
done
cmake --build build/fuzz -j "${ZELVIO_JOBS:-$(nproc)}" --target "${seeders[@]}" "${targets[@]/#/fuzz_}"
for target in "${all_targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  if [ -d "fuzz/seeds/$target" ]; then cp fuzz/seeds/"$target"/* "build/fuzz/corpus/$target/"; fi
done

corpus=build/fuzz/corpus
mkdir -p build/fuzz/logs "$corpus"
for target in "${targets[@]}"; do mkdir -p "build/fuzz/findings/$target"; done

# Seeds: the message and wire encoders of the library itself...
build/fuzz/fuzz/make_parser_seeds "$corpus/parse_message"
# The decoded-message target reads the same packets behind four bytes choosing its decoders.
for packet in "$corpus"/parse_message/*; do
  { printf '\x00\x05\x04\x00'; cat "$packet"; } >"$corpus/device_messages/$(basename "$packet")"
done
[ "${#seeders[@]}" -eq 1 ] || build/fuzz/fuzz/make_fuzz_seeds "$corpus"
# ...and files made by the tools the tests use as oracles.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/pkg/sub"
printf 'alpha' >"$work/tree/pkg/a.txt"
printf '{}' >"$work/tree/b.json"
printf 'deep' >"$work/tree/pkg/sub/c.bin"
ln -s a.txt "$work/tree/pkg/link"
seed() { { printf "\\x$(printf %02x "$1")"; cat; } >"$corpus/archive/$2"; }
tar -C "$work/tree" -cJf - . | seed 0 tree.tar.xz
tar -C "$work/tree" -cJf - pkg/a.txt b.json | seed 1 listed.tar.xz
tar -C "$work/tree" -czf - pkg | seed 2 pkg.tar.gz
tar -C "$work/tree" -cf - . | seed 3 tree.tar
tar -C "$work/tree" --format=pax -cf - ./pkg ./b.json | seed 3 pax.tar
head -c 3000 /dev/urandom | base64 >"$work/old"
{ head -c 2000 "$work/old"; printf 'inserted'; tail -c 1500 "$work/old"; } >"$work/new"
bsdiff "$work/old" "$work/new" "$work/patch"
size=$(stat -c %s "$work/old")
{ printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))"; cat "$work/old" "$work/patch"; } >"$corpus/bspatch/inserted"
/usr/bin/python3 tests/calibration/calibration_files.py legacy "$work/legacy" >/dev/null
{ printf '\x02'; cat "$work/legacy/calib.dat" "$work/legacy/board.json"; } >"$corpus/calibration/legacy-pair"
/usr/bin/python3 tests/calibration/calibration_files.py record "$work/record.json" >/dev/null
{ printf '\x00'; cat "$work/record.json"; } >"$corpus/calibration/record.json"
# NN archives: the configuration and blob make_fuzz_seeds wrote, packed by GNU tar and bsdtar in the
# layouts the archive tests use (read for the configuration, selector 1, and opened whole, 2).
files="$corpus/nn_archive_files"
nnseed() { { printf "\\x$(printf %02x "$1")"; cat; } >"$corpus/nn_archive/$2"; }
if [ -d "$files" ]; then
  tar -C "$files" -cf - config.json model.blob | nnseed 1 config.tar
  tar -C "$files" -czf - model.blob config.json | nnseed 2 model.tar.gz
  tar -C "$files" -cJf - config.json model.blob | nnseed 2 model.tar.xz
  bsdtar -C "$files" -czf - config.json model.blob | nnseed 1 bsd.tar.gz
  tar -C "$files" -cf - config.json model.blob | nnseed 2 model.tar
fi

export ZELVIO_LEVEL=off
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
run() {
  local target=$1
  local extra=()
  # A peer may open a stream for writes of up to 4 GiB, and the link layer takes a write's buffer at
  # the size its header announces before the bytes arrive: a large allocation there is the protocol,
  # not a fault. Memory the bytes really fill still counts against the RSS limit.
  [ "$target" = link_events ] && extra=(-malloc_limit_mb=4608)
  local command=(build/fuzz/fuzz/"fuzz_$target" "$corpus/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 "${extra[@]}"
    -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$target/")
  if [[ "$networked" == *" $target "* ]]; then
    local unshare=(unshare -n)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare -rn)
    "${unshare[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${command[@]}" >"build/fuzz/logs/$target.log" 2>&1
  else
    "${command[@]}" >"build/fuzz/logs/$target.log" 2>&1
  fi
}
# Each target's exit status goes to a file of its own: a job that ends while the loop below counts
# the running ones is reaped there, and a later `wait` on its pid could no longer give its status.
statuses=build/fuzz/status
rm -rf "$statuses"
mkdir -p "$statuses"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  { run "$target" && echo 0 || echo $?; } >"$statuses/$target" &
done
wait
failed=()
for target in "${targets[@]}"; do
  [ "$(cat "$statuses/$target" 2>/dev/null)" = 0 ] || failed+=("$target")
done
for target in "${targets[@]}"; do
  log="build/fuzz/logs/$target.log"
  printf '%-16s %s  %s\n' "$target" "$(grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1)" "$(grep -aEo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "findings in: ${failed[*]} (inputs under build/fuzz/findings/, logs under build/fuzz/logs/)" >&2
  exit 1
fi
