#!/usr/bin/env bash
# Makes the Windows zip as cpack --preset win32 does, unpacks it elsewhere and checks
# it as a package user meets it: every file the CMake package names is in it, the
# pkg-config files find their prefix from where they lie, and nothing points back
# into the build tree.
#   check-win32-package.sh BUILD_DIR WORK_DIR [CC OBJDUMP]
# CC and OBJDUMP, the build's C compiler and objdump, link a host against the zip.
set -uo pipefail
build=$1 work=$2 cc=${3-} objdump=${4-}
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

# What the build's cache says the zip must also hold: the MSVC import library when
# llvm-dlltool was found, the licence when the sources have one.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
for file in README.txt examples/windows_host.c; do
  [ -f "$top/$file" ] || fail "the zip has no $file"
done
source_dir=$(cached CMAKE_HOME_DIRECTORY)
if [ -f "$source_dir/LICENSE" ]; then
  [ -f "$top/LICENSE.txt" ] || fail "the zip has no LICENSE.txt"
else
  echo "== no LICENSE in $source_dir: the zip has none"
fi
dlltool=$(cached XMLENUM_LLVM_DLLTOOL)
if [ -n "$dlltool" ] && [ "${dlltool%-NOTFOUND}" = "$dlltool" ]; then
  [ -f "$top/lib/xmlenum-host.lib" ] || fail "the zip has no lib/xmlenum-host.lib"
fi
if [ -f "$top/lib/xmlenum-host.lib" ] && [ -n "$cc" ]; then
  # The example linked against it alone imports the API from libxmlenum-host.dll.
  "$cc" -std=c99 -pedantic -Wall -Werror -I"$top/include" "$top/examples/windows_host.c" \
    "$top/lib/xmlenum-host.lib" -o "$work/windows_host.exe" 2>"$work/cc.log" ||
    fail "the example does not link against xmlenum-host.lib: $(cat "$work/cc.log")"
  "$objdump" -p "$work/windows_host.exe" >"$work/imports.txt" || fail "objdump the example"
  grep -q "DLL Name: libxmlenum-host.dll" "$work/imports.txt" ||
    fail "the example linked against xmlenum-host.lib does not import libxmlenum-host.dll"
  for name in xmlenum_host_setup xmlenum_host_services xmlenum_host_last_failure; do
    grep -Eq "[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$name\$" "$work/imports.txt" || fail "the example does not import $name"
  done
  echo "== lib/xmlenum-host.lib links a host against libxmlenum-host.dll"
elif [ ! -f "$top/lib/xmlenum-host.lib" ]; then
  echo "== no llvm-dlltool in the build: the zip has no lib/xmlenum-host.lib"
fi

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
