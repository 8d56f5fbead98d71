#!/usr/bin/env bash
# Builds the benchmarks in Release and compares each "<name>/ours" with its "<name>/baseline"; a
# benchmark named "<name>/absolute" has no baseline doing the same work and prints its own figure:
#   scripts/bench.sh [regex]       only the comparisons whose name matches the extended regex
#   ZELVIO_BENCH_REPS=N            repetitions (default 5)
# The two sides of a comparison run in turn, each in a process of its own (ours, baseline, ours,
# baseline, ...), so a busy moment on the machine falls on both; the line printed per comparison
# is the median of the per-repetition ratios with their spread, and the load average when the
# comparison started. The machine's load average at the start is printed first. A pair whose
# benchmarks time both sides in turns within one process (the link's acknowledged writes) reports
# that in-process ratio instead; see scripts/bench_report.py.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-.}
reps=${ZELVIO_BENCH_REPS:-5}
scripts/setup.sh
scripts/build.sh release -DZELVIO_BUILD_TESTS=OFF -DZELVIO_BUILD_BENCH=ON >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Runs one benchmark (exact name) of binary $1 into JSON file $3; the private network namespace
# keeps the link benchmarks on their own loopback where it is available.
run_one() {
  local bin=$1 name=$2 json=$3 regex
  regex="^$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
  local args=(--benchmark_filter="$regex" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json)
  unshare -rn sh -c 'ip link set lo up && exec "$0" "$@" >/dev/null' "$bin" "${args[@]}" 2>/dev/null \
    || "$bin" "${args[@]}" >/dev/null
}

for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  # Comparisons with both sides: "<key> <ours> <baseline>" per line, the key being the name without
  # "/ours"; a side's own iteration count or timing kind does not keep it from its pair.
  mapfile -t pairs < <("$b" --benchmark_list_tests | /usr/bin/python3 -c '
import re, sys
def key(name, side):
    k = name.replace("/" + side, "", 1)
    return re.sub(r"/(iterations:[0-9]+|manual_time|real_time|min_time:[0-9.]+)", "", k)
sides = {"ours": {}, "baseline": {}, "absolute": {}}
for line in sys.stdin:
    n = line.strip()
    for side in sides:
        if "/" + side in n:
            sides[side].setdefault(key(n, side), n)
for k in sorted(sides["ours"]):
    if k in sides["baseline"]:
        print(k, sides["ours"][k], sides["baseline"][k])
for k in sorted(sides["absolute"]):
    print(k, sides["absolute"][k], "-")
' | grep -E -- "$filter" || true)
  for entry in "${pairs[@]}"; do
    read -r pair ours base <<<"$entry"
    slug=$(printf '%s' "$pair" | tr -c 'A-Za-z0-9._-' '_')
    cut -d' ' -f1 /proc/loadavg > "$out/$slug.load"
    for ((r = 0; r < reps; ++r)); do
      run_one "$b" "$ours" "$out/$slug.$r.ours.json" || true
      if [ "$base" != "-" ]; then run_one "$b" "$base" "$out/$slug.$r.baseline.json" || true; fi
    done
  done
done
/usr/bin/python3 scripts/bench_report.py "$out"
