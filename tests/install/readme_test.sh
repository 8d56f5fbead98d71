#!/usr/bin/env bash
# The README's first program as a newcomer builds it: against the installed tree, the program
# and the CMake file taken from the README as they stand, built once with them and once with the
# README's pkg-config line (the prefix put in for /opt/zelvio), and each build run, without
# LD_LIBRARY_PATH, against the installed emulator in a private network namespace. Each must save a
# frame that OpenCV's Python module reads back at the size the program printed.
#   readme_test.sh <installed prefix> <source dir> [compiler flags of the build under test]
set -euo pipefail
prefix=$1 source=$2 flags=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }


# The blocks of the README: the first C++ block of "Getting started", the CMake block and the
# pkg-config line of "Use it in your own project".
/usr/bin/python3 - "$source/README.md" "$work" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
def section(title):
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]
def block(part, language):
    found = re.search(r"```" + language + r"\n(.*?)```", part, re.S)
    if not found:
        sys.exit("no ```" + language + " block")
    return found.group(1)
use = section("Use it in your own project")
line = re.search(r"`(c\+\+ [^`]*pkg-config[^`]*)`", use)
if not line:
    sys.exit("no pkg-config line")
open(sys.argv[2] + "/main.cpp", "w").write(block(section("Getting started"), "cpp"))
open(sys.argv[2] + "/CMakeLists.txt", "w").write(block(use, "cmake"))
open(sys.argv[2] + "/pkg-config-line", "w").write(line.group(1))
EOF
mkdir -p "$work/cmake-app" "$work/pc-app"
cp "$work/main.cpp" "$work/CMakeLists.txt" "$work/cmake-app/"
cp "$work/main.cpp" "$work/pc-app/"

# 1. The README's CMake file, the prefix as the README says (CMAKE_PREFIX_PATH).
cmake -S "$work/cmake-app" -B "$work/cmake-app/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure with the README's CMake file"; }
cmake --build "$work/cmake-app/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build with the README's CMake file"; }
cmake_program=$(find "$work/cmake-app/build" -maxdepth 1 -type f -executable | head -1)
[ -n "$cmake_program" ] || fail "the README's CMake file made no program"

# 2. The README's pkg-config line, in the prefix's place; the build's sanitizer flags go in front.
pc_line=$(sed "s|/opt/zelvio|$prefix|g" "$work/pkg-config-line")
pc_line=${pc_line/#c++ /c++ $flags }
(cd "$work/pc-app" && eval "$pc_line") >"$work/pc-build.log" 2>&1 || { echo "$pc_line"; cat "$work/pc-build.log"; fail "build with the README's pkg-config line"; }
[ -x "$work/pc-app/a.out" ] || fail "the pkg-config line made no a.out"

# Each program runs where it was built, next to a fresh emulator, in a namespace of its own.
run_against_emulator() {  # <what> <program> <folder>
  local what=$1 program=$2 folder=$3
  unshare -n sh -c '
    set -eu
    ip link set lo up
    "$0/bin/zelvio-emulator" >"$2/emulator.out" 2>&1 &
    emulator=$!
    trap "kill $emulator 2>/dev/null || true; wait $emulator 2>/dev/null || true" EXIT
    tries=0
    until grep -q ready "$2/emulator.out"; do
      tries=$((tries + 1)); [ $tries -lt 600 ] || { cat "$2/emulator.out"; exit 3; }
      sleep 0.05
    done
    cd "$2" && env -u LD_LIBRARY_PATH "$1"
  ' "$prefix" "$program" "$folder" >"$folder/run.out" 2>&1 || { cat "$folder/run.out"; fail "$what: the program failed"; }
  grep -Eq '^frame [0-9]+: 640x400$' "$folder/run.out" || { cat "$folder/run.out"; fail "$what: no frame line"; }
  /usr/bin/python3 -c '
import sys, cv2
image = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
sys.exit(0 if image is not None and image.shape == (400, 640, 3) and image.std() > 1 else 1)
' "$folder/frame.png" || fail "$what: frame.png is not a 640x400 colour picture"
}
run_against_emulator "CMake build" "$cmake_program" "$work/cmake-app"
run_against_emulator "pkg-config build" "$work/pc-app/a.out" "$work/pc-app"

# With no device at all the program says why and exits with a failure, not an uncaught exception.
status=0
unshare -n sh -c 'ip link set lo up; cd "$1" && ZELVIO_SEARCH_TIMEOUT=200 "$0"' "$work/pc-app/a.out" "$work/pc-app" >"$work/alone.out" 2>&1 || status=$?
[ $status -ne 0 ] || fail "the program succeeded without a device"
if grep -q "terminate called" "$work/alone.out"; then cat "$work/alone.out"; fail "an uncaught exception without a device"; fi
echo "the README's program builds with its CMake file and its pkg-config line and saves a frame from the installed emulator"
