#!/usr/bin/env bash
# The README's install recipe, configured into a scratch directory: it must build the
# driver, the headers and the tools, and no test or benchmark.
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
cmake -S "$source_dir" -B "$work" --preset install >"$work.log" 2>&1 || {
  cat "$work.log"
  exit 1
}
cache=$work/CMakeCache.txt
for option in XMLENUM_TESTS:BOOL=OFF XMLENUM_BENCH:BOOL=OFF XMLENUM_SANITIZE:BOOL=OFF \
  CMAKE_BUILD_TYPE:STRING=Release; do
  grep -qx "$option" "$cache" || { echo "install preset: expected $option"; exit 1; }
done
# What the build would make (the preset's generator is Ninja).
targets=$(ninja -C "$work" -t targets all | sed 's/:.*//')
for wanted in libxmlenum.so xmlenum xmlenum-directory install; do
  grep -qx "$wanted" <<<"$targets" || { echo "install preset: no target $wanted"; exit 1; }
done
if grep -E '(^|/)(test_|bench_|fuzz_)|gtest|gmock|benchmark' <<<"$targets"; then
  echo "install preset: the targets above are tests or benchmarks"
  exit 1
fi
rm -rf "$work" "$work.log"
echo "install preset: driver, headers and tools; no tests, no benchmarks"
