#!/usr/bin/env bash
# Configures and builds one flavour of the tree: build.sh <asan|release|tsan> [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  # Optimised, so that code which is only right without the optimiser fails here too; assertions stay.
  # Line tables only (-g1): what sanitizer reports and backtraces name; full debug information
  # doubled every object, and with it the build's disk, its link memory and its time.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g1 -O2" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O2" -DZELVIO_SANITIZE=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVIO_TSAN=ON) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "build/$flavour" "${generator[@]}" "${args[@]}" "$@" >/dev/null
cmake --build "build/$flavour" -j "${ZELVIO_JOBS:-$(nproc)}"
