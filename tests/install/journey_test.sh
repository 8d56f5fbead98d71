#!/usr/bin/env bash
# A user's own program against an installed tree: built with the CMake package as the README says,
# it opens the installed emulator in each way the README names (the first device found, "IP:PORT",
# the full description of a booted device with discovery off, the shared-memory socket by its
# description and through XLINK_SHDMEM_SOCKET), runs colour and stereo depth into a host node of its
# own, then records a run and replays the recording on a newly opened device. Oracles: the room's
# geometry (its back wall 3 m away fills most of the depth frame), tar for the archive, ffprobe for
# the recorded videos.
#   journey_test.sh <installed prefix> <consumer source dir> [compiler flags of the build under test]
set -euo pipefail
prefix=$1 consumer=$2 flags=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-journey.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure against the CMake package"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build against the CMake package"; }
program=$work/build/depth_journey

# run <case> <emulator options> <program arguments...>: the program next to a fresh emulator, in a
# network namespace of its own; its output is left in $work/<case>.out.
run() {
  local case=$1 options=$2
  shift 2
  mkdir -p "$work/$case"
  unshare -n sh -c '
    set -eu
    ip link set lo up
    prefix=$1 folder=$2 options=$3
    shift 3
    # shellcheck disable=SC2086
    "$prefix/bin/zelvio-emulator" $options >"$folder/emulator.out" 2>&1 &
    emulator=$!
    trap "kill $emulator 2>/dev/null || true; wait $emulator 2>/dev/null || true" EXIT
    tries=0
    until grep -q ready "$folder/emulator.out"; do
      tries=$((tries + 1)); [ $tries -lt 600 ] || { cat "$folder/emulator.out"; exit 3; }
      sleep 0.05
    done
    cd "$folder" && env -u LD_LIBRARY_PATH "$@"
  ' sh "$prefix" "$work/$case" "$options" "$@" >"$work/$case.out" 2>&1 || { cat "$work/$case.out" "$work/$case/emulator.out"; fail "$case: the program failed"; }
  echo "$case: $((SECONDS - started)) s"
  started=$SECONDS
}
# The on-start calibration pass of a stereo pipeline (tested on its own elsewhere) would take the
# first seconds of every run here.
export ZELVIO_AUTOCALIBRATION=OFF
started=$SECONDS

# The depth the host node saw: mostly valid, its median on the back wall at 3 m (within 5 %).
check_depth() {  # <case>
  local line
  line=$(grep -E '^depth frames [0-9]+ valid [0-9]+% median [0-9]+ mm$' "$work/$1.out") || { cat "$work/$1.out"; fail "$1: no depth summary"; }
  read -r _ _ frames _ valid _ median _ <<<"$line"
  valid=${valid%\%}
  [ "$valid" -ge 50 ] || fail "$1: only $valid % of the depth is valid ($line)"
  [ "$median" -ge 2850 ] && [ "$median" -le 3150 ] || fail "$1: median depth $median mm, the wall is at 3000 mm ($line)"
  grep -Eq '^colour frames [1-9][0-9]*$' "$work/$1.out" || { cat "$work/$1.out"; fail "$1: no colour frame"; }
}

socket=$work/shm/zelvio.sock
mkdir -p "$work/shm"
run first "" "$program" first "" stream . 2
run address-port "--tcp 127.0.0.1:11600" "$program" name 127.0.0.1:11600 stream . 2
run tcp-info "--booted --no-discovery --tcp 127.0.0.1:11601" "$program" tcp-info 127.0.0.1:11601 stream . 2
run shm-info "--shm $socket" "$program" shm-info "$socket" stream . 2
run shm-variable "--shm $socket.2" env XLINK_SHDMEM_SOCKET="$socket.2" "$program" shm-info "" stream . 2
for case in first address-port tcp-info shm-info shm-variable; do check_depth $case; done

# Record, then replay on a device opened anew (the recording pipeline's stop closed the first).
mkdir -p "$work/recording"
# Thirty depth frames: frames still on their way from the device at the stop are not recorded, so a
# run stopped at its first frames may leave no recording at all.
run record "--booted" "$program" name 127.0.0.1 record "$work/recording" 30
check_depth record
archive=$(grep -E '^recorded ' "$work/record.out" | cut -d' ' -f2-)
[ "$(echo "$archive" | wc -l)" -eq 1 ] && [[ $(basename "$archive") =~ ^recording_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.tar$ ]] ||
  { cat "$work/record.out"; fail "the recording folder does not hold one archive"; }
mkdir -p "$work/unpacked"
tar -xf "$archive" -C "$work/unpacked" || fail "tar cannot read $archive"
for camera in CAM_A CAM_B CAM_C; do
  [ -s "$work/unpacked/Camera$camera.mcap" ] || fail "no metadata of $camera in the archive"
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$work/unpacked/Camera$camera.mp4") ||
    fail "ffprobe cannot read the video of $camera"
  [[ $frames =~ ^h264,[1-9][0-9]*$ ]] || fail "the video of $camera: $frames"
done
[ -s "$work/unpacked/record_config.json" ] && [ -s "$work/unpacked/camera_info.json" ] || fail "the archive lacks its configuration files"
run replay "--booted" "$program" name 127.0.0.1 replay "$archive" 3
check_depth replay
echo "a user's program opens the installed emulator in every named way, and records and replays its depth"
