#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds small hosts against the
# install exactly as the README shows (its CMake and pkg-config blocks are taken from
# the README itself), in C and in C++, and runs them.
set -euo pipefail

while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --generator) generator=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --cxx) cxx=$2; shift 2 ;;
    --c-flags=*) c_flags=${1#*=}; shift ;;
    --cxx-flags=*) cxx_flags=${1#*=}; shift ;;
    --link-flags=*) link_flags=${1#*=}; shift ;;
    *) echo "consumers.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/xmlenum-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
consumer=$source/tests/install/consumer

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# Runs a command with its output kept, shown only when it fails.
quiet() {
  local log=$work/last.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}
# Runs a built host, bounded, and checks that it names the installed driver.
run_host() {
  local output
  output=$(timeout 60 "$@") || fail "$* exited $?"
  echo "$output"
  case $output in
    *"$prefix/"*) ;;
    *) fail "$1 did not load the driver from $prefix" ;;
  esac
}
# The fenced block that follows the line <!-- consumer: NAME --> in the README.
readme_block() {
  awk -v marker="<!-- consumer: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    found && inside { print }' "$source/README.md"
}

echo "== cmake --install into $prefix"
quiet cmake --install "$build" --prefix "$prefix"
for file in lib/libxmlenum.so include/xmlenum/boundary.h include/xmlenum/host_libraries.h \
  include/xmlenum/result_codes.h include/xmlenum/version.h lib/cmake/xmlenum/xmlenumConfig.cmake \
  lib/cmake/xmlenum/xmlenumConfigVersion.cmake lib/cmake/xmlenum/xmlenumTargets.cmake \
  lib/pkgconfig/xmlenum.pc bin/xmlenum bin/xmlenum-directory; do
  [ -e "$prefix/$file" ] || fail "the install has no $file"
done
[ ! -e "$prefix/include/xmlenum/version.h.in" ] || fail "the install holds version.h.in"

cmake_block=$(readme_block cmake)
pkgconfig_block=$(readme_block pkg-config)
[ -n "$cmake_block" ] || fail "README: no <!-- consumer: cmake --> block"
[ -n "$pkgconfig_block" ] || fail "README: no <!-- consumer: pkg-config --> block"

# CMake: the README's project for a C host, and the same project made a C++ one.
for lang in c cxx; do
  dir=$work/cmake-$lang
  mkdir -p "$dir"
  if [ $lang = c ]; then
    printf '%s\n' "$cmake_block" >"$dir/CMakeLists.txt"
    cp "$consumer/load_info.c" "$dir/myhost.c"
  else
    printf '%s\n' "$cmake_block" |
      sed -e 's/^project(myhost C)$/project(myhost CXX)/' -e 's/myhost\.c\b/myhost.cpp/' \
        >"$dir/CMakeLists.txt"
    grep -q '^project(myhost CXX)$' "$dir/CMakeLists.txt" || fail "README: no project(myhost C)"
    cp "$consumer/load_info.cpp" "$dir/myhost.cpp"
  fi
  echo "== find_package, $lang"
  quiet cmake -S "$dir" -B "$dir/build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$c_flags" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
  quiet cmake --build "$dir/build"
  run_host "$dir/build/myhost"
done

# pkg-config: the README's commands, with cc and c++ standing for this build's
# compilers and flags, and only the install's .pc files in sight.
bin=$work/bin
mkdir -p "$bin"
printf '#!/bin/sh\nexec %q %s "$@" %s\n' "$cc" "$c_flags" "$link_flags" >"$bin/cc"
printf '#!/bin/sh\nexec %q %s "$@" %s\n' "$cxx" "$cxx_flags" "$link_flags" >"$bin/c++"
chmod +x "$bin/cc" "$bin/c++"
dir=$work/pkg-config
mkdir -p "$dir"
cp "$consumer/load_info.c" "$dir/myhost.c"
cp "$consumer/load_info.cpp" "$dir/myhost.cpp"
echo "== pkg-config"
[ "$(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --variable=driver xmlenum)" = \
  "$prefix/lib/libxmlenum.so" ] || fail "xmlenum.pc: driver is not $prefix/lib/libxmlenum.so"
(cd "$dir" && PATH=$bin:$PATH PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
  quiet bash -euo pipefail -c "$pkgconfig_block")
run_host "$dir/myhost"
run_host "$dir/myhost++"
echo "== every consumer built and ran"
