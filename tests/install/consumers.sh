#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds small hosts against the
# install exactly as the README shows (its CMake and pkg-config blocks are taken from
# the README itself), in C and in C++, and runs them: hosts of the headers alone, which
# only load the driver, and hosts of the host library, which list names from the
# installed sample service on a free loopback port.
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
prefix=$work/prefix
consumer=$source/tests/install/consumer
source "$(dirname "$0")/common.sh"
unset XMLENUM_ACP
trap 'stop_service; rm -rf "$work"' EXIT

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
# Builds the README's CMake block NAME, whose project PROJECT is a C program of one
# source PROJECT.c, in DIR: as it stands (LANG c), or made C++ (LANG cxx), with
# SOURCE as the program's source.
build_with_cmake() {
  local name=$1 project=$2 lang=$3 source_file=$4 dir=$5 block
  block=$(readme_block "$name")
  [ -n "$block" ] || fail "README: no <!-- consumer: $name --> block"
  mkdir -p "$dir"
  if [ "$lang" = c ]; then
    printf '%s\n' "$block" >"$dir/CMakeLists.txt"
    cp "$source_file" "$dir/$project.c"
  else
    printf '%s\n' "$block" |
      sed -e "s/^project($project C)\$/project($project CXX)/" -e "s/$project\\.c\\b/$project.cpp/" \
        >"$dir/CMakeLists.txt"
    grep -q "^project($project CXX)\$" "$dir/CMakeLists.txt" ||
      fail "README: the $name block has no project($project C)"
    cp "$source_file" "$dir/$project.cpp"
  fi
  echo "== find_package: $name, $lang"
  quiet cmake -S "$dir" -B "$dir/build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$c_flags" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
  quiet cmake --build "$dir/build"
}
# Runs the README's pkg-config block NAME in DIR, with cc and c++ standing for this
# build's compilers and flags, and only the install's .pc files in sight.
build_with_pkgconfig() {
  local name=$1 dir=$2 block
  block=$(readme_block "$name")
  [ -n "$block" ] || fail "README: no <!-- consumer: $name --> block"
  echo "== pkg-config: $name"
  (cd "$dir" && PATH=$work/bin:$PATH PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
    quiet bash -euo pipefail -c "$block")
}
pc_variable() {
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= pkg-config --variable="$2" "$1"
}

echo "== cmake --install into $prefix"
quiet cmake --install "$build" --prefix "$prefix"
for file in lib/libxmlenum.so lib/libxmlenum.so.0 lib/libxmlenum-host.so lib/libxmlenum-host.so.0 \
  include/xmlenum/boundary.h \
  include/xmlenum/host_libraries.h include/xmlenum/result_codes.h include/xmlenum/hostlib.h \
  include/xmlenum/version.h lib/cmake/xmlenum/xmlenumConfig.cmake \
  lib/cmake/xmlenum/xmlenumConfigVersion.cmake lib/cmake/xmlenum/xmlenumTargets.cmake \
  lib/pkgconfig/xmlenum.pc lib/pkgconfig/xmlenum-host.pc bin/xmlenum bin/xmlenum-directory \
  share/xmlenum/farm.json share/man/man1/xmlenum.1 share/man/man1/xmlenum-directory.1; do
  [ -e "$prefix/$file" ] || fail "the install has no $file"
done
[ ! -e "$prefix/include/xmlenum/version.h.in" ] || fail "the install holds version.h.in"
# The .pc files name the prefix from their own place: ${pcfiledir}/../..; the driver
# is its SONAME file, which a runtime-only install has too.
for pc in xmlenum xmlenum-host; do
  [ "$(realpath -ms "$(pc_variable $pc driver)")" = "$prefix/lib/libxmlenum.so.0" ] ||
    fail "$pc.pc: driver is $(pc_variable $pc driver)"
done
driver=$prefix/lib/libxmlenum.so.0

mkdir -p "$work/bin"
printf '#!/bin/sh\nexec %q %s "$@" %s\n' "$cc" "$c_flags" "$link_flags" >"$work/bin/cc"
printf '#!/bin/sh\nexec %q %s "$@" %s\n' "$cxx" "$cxx_flags" "$link_flags" >"$work/bin/c++"
chmod +x "$work/bin/cc" "$work/bin/c++"

# Hosts of the headers alone, which load the driver from the path the package gives.
build_with_cmake cmake myhost c "$consumer/load_info.c" "$work/cmake-c"
run_host "$work/cmake-c/build/myhost"
build_with_cmake cmake myhost cxx "$consumer/load_info.cpp" "$work/cmake-cxx"
run_host "$work/cmake-cxx/build/myhost"
dir=$work/pkg-config
mkdir -p "$dir"
cp "$consumer/load_info.c" "$dir/myhost.c"
cp "$consumer/load_info.cpp" "$dir/myhost.cpp"
build_with_pkgconfig pkg-config "$dir"
run_host "$dir/myhost"
run_host "$dir/myhost++"

# Hosts of the host library: the example host in C, and a C++ one.
build_with_cmake cmake-host host c "$source/examples/host.c" "$work/cmake-host-c"
build_with_cmake cmake-host host cxx "$consumer/host.cpp" "$work/cmake-host-cxx"
dir=$work/pkg-config-host
mkdir -p "$dir"
cp "$source/examples/host.c" "$consumer/host.cpp" "$dir/"
build_with_pkgconfig pkg-config-host "$dir"

echo "== xmlenum-directory on a free loopback port"
start_service "$prefix/bin/xmlenum-directory" --farm "$prefix/share/xmlenum/farm.json"
server=127.0.0.1:$port

# The example lists the applications in the driver's code page (1252); the installed
# reference host prints the same list in UTF-8.
timeout 60 "$prefix/bin/xmlenum" --server "$server" --driver "$driver" apps \
  >"$work/apps.expected" || fail "xmlenum apps exited $?"
grep -qx 'Word Processor' "$work/apps.expected" || fail "xmlenum apps: $(cat "$work/apps.expected")"
# Checks the applications a C host printed (in the file) against the reference host's.
check_apps() {
  iconv -f CP1252 -t UTF-8 "$2" >"$work/apps.utf8"
  diff -u "$work/apps.expected" "$work/apps.utf8" || fail "$1 listed other applications"
  echo "$1: $(wc -l <"$work/apps.utf8") applications from $server"
}
timeout 60 "$work/cmake-host-c/build/host" "$server" "$driver" >"$work/apps.1252" ||
  fail "the example host exited $?"
check_apps "the example host (CMake)" "$work/apps.1252"
# The README's own command line, pointed at this service.
run_block=$(readme_block run-host)
grep -q '127\.0\.0\.1:8080' <<<"$run_block" || fail "README: no run-host block for 127.0.0.1:8080"
(cd "$dir" && PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= LD_LIBRARY_PATH=$prefix/lib \
  timeout 60 bash -euo pipefail -c "${run_block//127.0.0.1:8080/$server}") >"$work/apps.1252" ||
  fail "the README's run-host block exited $?"
check_apps "the example host (pkg-config)" "$work/apps.1252"
for example in "$work/cmake-host-cxx/build/host" "$dir/host++"; do
  LD_LIBRARY_PATH=$prefix/lib run_host "$example" "$server" "$driver"
done
# Without the development links, as a runtime package installs it, the program still
# finds its driver by the SONAME.
rm "$prefix/lib/libxmlenum.so" "$prefix/lib/libxmlenum-host.so"
timeout 60 "$prefix/bin/xmlenum" --server "$server" farms >"$work/farms.out" ||
  fail "xmlenum farms without lib/libxmlenum.so exited $?"
grep -qx 'Headquarters' "$work/farms.out" || fail "xmlenum farms: $(cat "$work/farms.out")"
echo "xmlenum farms: the driver found as libxmlenum.so.0"
stop_service
echo "== every consumer built and ran"
