#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them and prints one line per comparison:
#   <name>  ours <value>  baseline <value>  ratio <ours/baseline>
# A comparison is a pair of benchmarks named "<name>/ours" and "<name>/baseline" (arguments may follow).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release -DZELVIO_BUILD_TESTS=OFF -DZELVIO_BUILD_BENCH=ON
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  unshare -n sh -c "ip link set lo up && '$b' --benchmark_format=json --benchmark_out='$out/$(basename "$b").json' --benchmark_out_format=json >/dev/null" \
    || "$b" --benchmark_format=json --benchmark_out="$out/$(basename "$b").json" --benchmark_out_format=json >/dev/null
done
/usr/bin/python3 scripts/bench_report.py "$out"/*.json
