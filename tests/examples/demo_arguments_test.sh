#!/usr/bin/env bash
# scripts/demo.sh refuses a wrong argument at once, before it installs or builds anything, with a
# message that names its own argument and its usage. The script runs from a copy beside a stand-in
# setup step that only says it was reached, so a demo that goes past a wrong argument shows it
# without installing or building.
#   demo_arguments_test.sh <source dir>
set -uo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-demo-args.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$1/scripts/demo.sh" "$work/scripts/demo.sh"
printf '#!/bin/sh\necho "the setup step was reached"\nexit 1\n' >"$work/scripts/setup.sh"
chmod +x "$work/scripts/setup.sh"
failed=0
check() {  # <why> <arguments...>
  local why=$1
  shift
  local out status
  out=$(cd "$work" && timeout 60 bash scripts/demo.sh "$@" 2>&1)
  status=$?
  local wanted="usage: scripts/demo.sh [seconds] [output folder]"
  if [ $status -ne 2 ] || [[ $out == *"[demo]"* ]] || [[ $out != *"$wanted"* ]]; then
    echo "FAIL ($why): scripts/demo.sh $* ended with $status:" >&2
    echo "$out" >&2
    failed=1
  elif [ "$why" != "three arguments" ] && [[ $out != *"the seconds to run must be a positive number, not '$1'"* ]]; then
    echo "FAIL ($why): the message does not name the seconds given: $out" >&2
    failed=1
  fi
}
check "not a number" abc
check "zero seconds" 0
check "negative" -3
check "a number with letters after it" 5s
check "three arguments" 5 frames extra
# A right argument goes on to the setup step (the stand-in here).
out=$(cd "$work" && timeout 60 bash scripts/demo.sh 2.5 2>&1)
[[ $out == *"the setup step was reached"* ]] || { echo "FAIL: scripts/demo.sh 2.5 did not go on: $out" >&2; failed=1; }
exit $failed
