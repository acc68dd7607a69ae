#!/usr/bin/env bash
# Makes the Windows zip as cpack --preset win32 does, unpacks it elsewhere and checks
# it as a package user meets it: every file the CMake package names is in it, the
# pkg-config files find their prefix from where they lie, and nothing points back
# into the build tree.
#   check-win32-package.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work/unpacked"

fail() {
  echo "FAILED: $*"
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
zip=$(ls "$work"/*.zip 2>/dev/null | head -n 1)
[ -n "$zip" ] || fail "cpack made no zip: $(cat "$work/cpack.log")"
(cd "$work/unpacked" && unzip -q "$zip") || fail "unzip $zip"
top=$(ls -d "$work"/unpacked/*/ | head -n 1)
top=${top%/}
echo "== $(basename "$zip")"
(cd "$top" && find . -type f | sed 's|^\./||' | sort)

for file in bin/xmlenum.dll bin/xmlenum.exe bin/libxmlenum-host.dll lib/libxmlenum-host.dll.a \
  include/xmlenum/boundary.h include/xmlenum/hostlib.h include/xmlenum/version.h \
  lib/cmake/xmlenum/xmlenumConfig.cmake lib/cmake/xmlenum/xmlenumTargets.cmake \
  lib/pkgconfig/xmlenum.pc lib/pkgconfig/xmlenum-host.pc; do
  [ -f "$top/$file" ] || fail "the zip has no $file"
done

# The imported targets' files, as the CMake package names them.
named=$(grep -ho '"${_IMPORT_PREFIX}/[^"]*"' "$top"/lib/cmake/xmlenum/xmlenumTargets-*.cmake |
  sed 's|^"${_IMPORT_PREFIX}/||; s|"$||' | sort -u)
[ -n "$named" ] || fail "the CMake package names no files"
for file in $named; do
  [ -f "$top/$file" ] || fail "the CMake package names $file, which the zip lacks"
done

if grep -rlF "$build" "$top"; then
  fail "the files above name the build tree $build"
fi

for pc in xmlenum xmlenum-host; do
  line=$(grep '^prefix=' "$top/lib/pkgconfig/$pc.pc")
  [ "$line" = 'prefix=${pcfiledir}/../..' ] || fail "$pc.pc: $line"
done
pc() {
  PKG_CONFIG_LIBDIR=$top/lib/pkgconfig PKG_CONFIG_PATH= pkg-config "$@"
}
for pc_file in xmlenum xmlenum-host; do
  driver=$(pc --variable=driver "$pc_file") || fail "pkg-config $pc_file"
  [ "$(realpath -ms "$driver")" = "$top/bin/xmlenum.dll" ] || fail "$pc_file.pc: driver is $driver"
done
libs=$(pc --libs xmlenum-host) || fail "pkg-config --libs xmlenum-host"
libdir=$(sed -n 's/^-L\([^ ]*\) .*/\1/p' <<<"$libs")
[ -f "$libdir/libxmlenum-host.dll.a" ] || fail "pkg-config --libs xmlenum-host: $libs"
cflags=$(pc --cflags xmlenum) || fail "pkg-config --cflags xmlenum"
cflags=${cflags%% *}
[ -f "${cflags#-I}/xmlenum/boundary.h" ] || fail "pkg-config --cflags xmlenum: $cflags"
echo "== the zip holds what its CMake and pkg-config files name, relative to where it lies"
rm -rf "$work"
