#!/usr/bin/env bash
# Sets up, builds in Release and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release -DZELVIO_BUILD_TESTS=OFF
exec build/release/examples/hello_zelvio "$@"
