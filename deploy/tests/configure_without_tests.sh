#!/usr/bin/env bash
# A build without the tests (-DKESTROVA_BUILD_TESTS=OFF) configures, defines no test and
# keeps the install of every program.
# Arguments: <source dir>
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { cat "$work/configure.log" >&2 2> /dev/null; echo "FAIL: $*" >&2; exit 1; }
cmake -S "$source" -B "$work/build" -G Ninja -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF \
  > "$work/configure.log" 2>&1 || fail "configuring without the tests"
(cd "$work/build" && ctest -N) > "$work/tests.log" 2>&1 || fail "ctest -N"
grep -q "Total Tests: 0" "$work/tests.log" || { cat "$work/tests.log" >&2; fail "tests defined"; }
for program in ovralink ovradconfig onvifscan ovralink-register; do
  grep -rqF "bin/$program\"" "$work/build" --include=cmake_install.cmake || fail "$program is not installed"
done
echo "configured without tests"
