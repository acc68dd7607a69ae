#!/usr/bin/env bash
# examples/windows_host.c as a host's developer ships it: the program with
# xmlenum.dll and libxmlenum-host.dll beside it, under Wine against the Linux-built
# sample service; each list must hold what the Linux xmlenum prints.
#   win32_example_test.sh WINE_RUN PREFIX WINDOWS_HOST_EXE DRIVER_DLL HOST_DLL FARM LINUX_BUILD_DIR...
# Without a LINUX_BUILD_DIR holding xmlenum and xmlenum-directory (XMLENUM_LINUX_BUILD
# overrides them) the test is skipped (77).
set -uo pipefail
wine_run=$1 prefix=$2 example=$3 driver=$4 hostlib=$5 farm=$6
shift 6
source "$(dirname "$0")/win32_lib.sh"
find_linux_build "$@"

mkdir "$work/app"
cp "$example" "$driver" "$hostlib" "$work/app/"
app=$work/app/$(basename "$example")

start_service --farm "$farm"

failures=0
for list in servers apps farms; do
  timeout 60 "$linux/xmlenum" --server "127.0.0.1:$port" "$list" >"$work/want" 2>/dev/null
  timeout 60 "$wine_run" "$prefix" "$app" "127.0.0.1:$port" "$list" >"$work/raw" 2>"$work/err"
  status=$?
  # The example prints the names as the driver hands them, in code page 1252 (the
  # prefix's), on a stdout in text mode; xmlenum prints them in UTF-8, one a line.
  tr -d '\r' <"$work/raw" | iconv -f CP1252 -t UTF-8 >"$work/got"
  if [ "$status" -ne 0 ] || ! cmp -s "$work/want" "$work/got" || [ ! -s "$work/got" ]; then
    echo "FAIL $list: status $status, $(head -c 200 "$work/got" | tr '\n' '|') / $(head -n 1 "$work/err")"
    failures=$((failures + 1))
  else
    echo "ok   $list ($(wc -l <"$work/got") names) $(head -n 1 "$work/err")"
  fi
done

# A server that is down: the host library's words for it, and status 1.
stop "${pids[-1]}"
unset 'pids[-1]'
timeout 60 "$wine_run" "$prefix" "$app" "127.0.0.1:$port" apps >"$work/got" 2>"$work/err"
status=$?
if [ "$status" -ne 1 ] || ! grep -q "^windows_host: result [0-9]*: ." "$work/err"; then
  echo "FAIL a server that is down: status $status, $(head -n 1 "$work/err")"
  failures=$((failures + 1))
else
  echo "ok   a server that is down: $(head -n 1 "$work/err")"
fi

[ "$failures" -eq 0 ]
