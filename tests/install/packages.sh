#!/usr/bin/env bash
# The Debian packages as a distribution ships them: built with cpack from an optimised
# tree installed under /usr, checked for their names, contents and control fields,
# then the runtime and tools packages alone (no development package) unpacked into a
# temporary root, whose xmlenum-directory serves the example farm on a free loopback
# port and whose xmlenum lists it, finding its driver by the SONAME.
#
# packages.sh --source DIR --work DIR [--tree DIR]
#   --tree   an optimised build tree configured with CMAKE_INSTALL_PREFIX=/usr to
#            package; without it, the install preset is configured and built in WORK.
set -euo pipefail

tree=
while [ $# -gt 0 ]; do
  case $1 in
    --source) source=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    *) echo "packages.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/common.sh"
unset XMLENUM_ACP XMLENUM_SERVER
trap 'stop_service' EXIT

if [ -z "$tree" ]; then
  tree=$work/tree
  echo "== the install preset, prefix /usr, in $tree"
  quiet cmake -S "$source" -B "$tree" --preset install -DCMAKE_INSTALL_PREFIX=/usr
  quiet cmake --build "$tree" -j "${XMLENUM_PACKAGE_JOBS:-8}"
fi
echo "== cpack -G DEB"
(cd "$tree" && quiet cpack -G DEB -B "$work/debs")

version=$(sed -n 's/^project(xmlenum VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb() { echo "$work/debs/$1_${version}_${arch}.deb"; }
for package in libxmlenum0 libxmlenum-dev xmlenum; do
  [ -f "$(deb $package)" ] || fail "no $(basename "$(deb $package)") in: $(ls "$work/debs")"
done
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||'; }

# What each package holds: the pattern is a line of its listing.
expect() {
  local package=$1 pattern=$2
  contents "$package" | grep -Eq "^$pattern\$" || {
    contents "$package" >&2
    fail "$package has no $pattern"
  }
}
refuse() {
  local package=$1 pattern=$2
  if contents "$package" | grep -Eq "$pattern"; then
    contents "$package" >&2
    fail "$package holds $pattern"
  fi
}
lib='/usr/lib(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?'
expect libxmlenum0 "$lib/libxmlenum\\.so\\.0"
expect libxmlenum0 "$lib/libxmlenum\\.so\\.$version"
expect libxmlenum0 "$lib/libxmlenum-host\\.so\\.0"
expect libxmlenum0 "$lib/libxmlenum-host\\.so\\.$version"
expect libxmlenum0 "/usr/share/doc/libxmlenum0/copyright"
refuse libxmlenum0 '\.so$|/include/|\.pc$|/cmake/|/bin/'
expect libxmlenum-dev "$lib/libxmlenum\\.so"
expect libxmlenum-dev "$lib/libxmlenum-host\\.so"
expect libxmlenum-dev "/usr/include/xmlenum/boundary\\.h"
expect libxmlenum-dev "/usr/include/xmlenum/hostlib\\.h"
expect libxmlenum-dev "/usr/include/xmlenum/version\\.h"
expect libxmlenum-dev "$lib/pkgconfig/xmlenum\\.pc"
expect libxmlenum-dev "$lib/pkgconfig/xmlenum-host\\.pc"
expect libxmlenum-dev "$lib/cmake/xmlenum/xmlenumConfig\\.cmake"
expect libxmlenum-dev "$lib/cmake/xmlenum/xmlenumTargets\\.cmake"
expect libxmlenum-dev "/usr/share/doc/libxmlenum-dev/copyright"
refuse libxmlenum-dev '\.so\.[0-9]|/bin/'
expect xmlenum /usr/bin/xmlenum
expect xmlenum /usr/bin/xmlenum-directory
expect xmlenum /usr/share/xmlenum/farm.json
expect xmlenum "/usr/share/man/man1/xmlenum\\.1(\\.gz)?"
expect xmlenum "/usr/share/man/man1/xmlenum-directory\\.1(\\.gz)?"
expect xmlenum /usr/share/doc/xmlenum/copyright
refuse xmlenum '\.so|/include/'

# Control fields in the Debian pattern.
[ "$(field libxmlenum0 Section)" = libs ] || fail "libxmlenum0: Section $(field libxmlenum0 Section)"
[ "$(field libxmlenum-dev Section)" = libdevel ] || fail "libxmlenum-dev: Section"
[ -n "$(field xmlenum Section)" ] || fail "xmlenum: no Section"
for package in libxmlenum0 libxmlenum-dev xmlenum; do
  [ "$(field $package Version)" = "$version" ] || fail "$package: Version $(field $package Version)"
  [ -n "$(field $package Maintainer)" ] || fail "$package: no Maintainer"
  # A synopsis and an extended description.
  [ "$(field $package Description | wc -l)" -ge 2 ] || fail "$package: Description"
  dpkg-deb -x "$(deb $package)" "$work/copyright-$package"
  grep -q '^License: MIT' "$work/copyright-$package/usr/share/doc/$package/copyright" ||
    fail "$package: the copyright file names no MIT licence"
done
for package in libxmlenum-dev xmlenum; do
  field $package Depends | grep -Eq "(^|, )libxmlenum0 \\(= $version\\)" ||
    fail "$package: Depends is \"$(field $package Depends)\""
done
# Packages that link the libraries get their Depends from the runtime package's shlibs.
dpkg-deb --ctrl-tarfile "$(deb libxmlenum0)" | tar -xO ./shlibs >"$work/shlibs" ||
  fail "libxmlenum0 has no shlibs file"
grep -qx "libxmlenum 0 libxmlenum0 (>= $version)" "$work/shlibs" || fail "shlibs: $(cat "$work/shlibs")"
# From the libraries the files link: the C library at least.
field libxmlenum0 Depends | grep -q 'libc6' || fail "libxmlenum0: Depends \"$(field libxmlenum0 Depends)\""
field xmlenum Depends | grep -q 'libc6' || fail "xmlenum: Depends \"$(field xmlenum Depends)\""
echo "packages: $(cd "$work/debs" && ls ./*.deb | tr '\n' ' ')"

# The runtime and tools packages alone.
root=$work/root
mkdir -p "$root"
dpkg-deb -x "$(deb libxmlenum0)" "$root"
dpkg-deb -x "$(deb xmlenum)" "$root"
if find "$root" -name 'libxmlenum*.so' | grep -q .; then
  fail "the runtime and tools packages hold an unversioned library"
fi

echo "== xmlenum-directory from $root on a free loopback port"
# No --farm: the service reads the example farm of its own (unpacked) tree.
start_service "$root/usr/bin/xmlenum-directory"

# No LD_LIBRARY_PATH and no --driver: the program finds libxmlenum.so.0 in its tree.
env -u LD_LIBRARY_PATH timeout 60 "$root/usr/bin/xmlenum" --server "127.0.0.1:$port" farms \
  >"$work/farms.out" 2>"$work/farms.err" ||
  fail "xmlenum farms exited $?: $(cat "$work/farms.err")"
printf 'Headquarters\nBranch Offices\n' | diff -u - "$work/farms.out" ||
  fail "xmlenum farms listed other farms"
stop_service
rm -rf "$work"
echo "== the runtime and tools packages alone listed the sample farm"
