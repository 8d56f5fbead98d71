#!/usr/bin/env bash
# Runs the whole test command (scripts/test.sh) several times in a row while the machine is kept
# busy, and prints each run's failures, times and load: the tests must pass on a loaded machine.
#   stress-tests.sh [-n RUNS] [--no-load] [ctest arguments...]
# The load is stress-ng with one CPU worker per core (scripts/setup.sh installs it); --no-load
# counts on a machine that is busy already. Each run's full output stays in build/stress/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
load=1
while (($#)); do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    --no-load) load=0; shift ;;
    *) break ;;
  esac
done

scripts/setup.sh
logs=build/stress
mkdir -p "$logs"

stress_pid=""
stop_load() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_load EXIT

if ((load)); then
  stress-ng --cpu "$(nproc)" --cpu-method matrixprod --quiet &
  stress_pid=$!
  echo "stress-tests: stress-ng --cpu $(nproc) running (pid $stress_pid)"
fi

failed_runs=0
for ((run = 1; run <= runs; ++run)); do
  log="$logs/run-$run.log"
  start=$SECONDS
  status=0
  scripts/test.sh "$@" >"$log" 2>&1 || status=$?
  took=$((SECONDS - start))
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no ctest summary")
  echo "run $run/$runs: exit $status after ${took}s; $summary"
  grep -E '^test.sh: ' "$log" | sed 's/^/  /' || true
  if ((status != 0)); then
    failed_runs=$((failed_runs + 1))
    # The failed tests as ctest lists them, else the end of the log (a build or set-up failure).
    if grep -q 'The following tests FAILED' "$log"; then
      sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' | sed 's/^/  /'
    else
      tail -n 30 "$log" | sed 's/^/  /'
    fi
    echo "  full output: $log"
  fi
done
stop_load
echo "stress-tests: $((runs - failed_runs)) of $runs runs passed"
((failed_runs == 0))
