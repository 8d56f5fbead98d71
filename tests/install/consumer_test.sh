#!/usr/bin/env bash
# Builds the consumer project against the installed tree twice:
# through the CMake package and through pkg-config with a plain compiler line. Each program must run
# and report the installed version, an OpenCV frame and a pipeline node.
#   consumer_test.sh <installed prefix> <consumer source dir> <version> <source dir> [compiler flags]
set -euo pipefail
prefix=$1 consumer=$2 version=$3 source=$4 flags=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

expected_commit=""
if [ -e "$source/.git" ]; then expected_commit=$(git -C "$source" rev-parse HEAD); fi
check_output() {  # <what> <output file>
  grep -qx "header $version = $version" "$2" || { cat "$2"; fail "$1: header version"; }
  grep -qx "library $version commit '$expected_commit'" "$2" || { cat "$2"; fail "$1: library version and commit"; }
  grep -qx "frame 4x3 value 7" "$2" || { cat "$2"; fail "$1: OpenCV frame"; }
  grep -qx "nodes 1" "$2" || { cat "$2"; fail "$1: pipeline"; }
}

# 1. The CMake package, found through the prefix alone.
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure against the CMake package"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build against the CMake package"; }
"$work/cmake-build/consumer" >"$work/cmake.out" || { cat "$work/cmake.out"; fail "run of the CMake-package build"; }
check_output "CMake package" "$work/cmake.out"

# 2. pkg-config and a plain compiler line.
pcdir=$(dirname "$(find "$prefix" -name zelvio.pc | head -1)")
export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --modversion zelvio)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags "$consumer/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs zelvio) 2>"$work/pc-build.log" ||
  { cat "$work/pc-build.log"; fail "build with pkg-config"; }
# The run path comes from pkg-config's flags: no LD_LIBRARY_PATH.
env -u LD_LIBRARY_PATH "$work/pc-consumer" >"$work/pc.out" || { cat "$work/pc.out"; fail "run of the pkg-config build"; }
check_output "pkg-config" "$work/pc.out"
echo "consumer builds pass: CMake package and pkg-config against $prefix"
