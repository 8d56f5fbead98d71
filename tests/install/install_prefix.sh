#!/usr/bin/env bash
# Installs the built tree into the prefix the install tests share, afresh: the library with its CMake
# package and pkg-config file, the headers and the emulator program, which must run from there. One
# installed copy serves every test that builds against it (a sanitizer build's library is large).
#   install_prefix.sh <build dir> <prefix>
set -euo pipefail
build=$1 prefix=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$prefix"
mkdir -p "$prefix"
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; df -h "$prefix"; fail "install"; }
rm -f "$prefix.log"
[ -x "$prefix/bin/zelvio-emulator" ] || fail "the emulator program was not installed"
help=$("$prefix/bin/zelvio-emulator" --help) || fail "the installed emulator does not run"
grep -q '^usage: zelvio-emulator' <<<"$help" || { echo "$help"; fail "the installed emulator printed no usage"; }
echo "installed into $prefix"
