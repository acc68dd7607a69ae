#!/usr/bin/env bash
# xmlenum.exe under Wine against the Linux-built sample service on loopback: every
# case must end as the Linux host ends it, with the same names byte for byte.
#   win32_host_test.sh WINE_RUN PREFIX XMLENUM_EXE FARM LINUX_BUILD_DIR...
# The first LINUX_BUILD_DIR holding xmlenum and xmlenum-directory is used
# (XMLENUM_LINUX_BUILD overrides them); without one the test is skipped (77).
set -uo pipefail
wine_run=$1 prefix=$2 exe=$3 farm=$4
shift 4
source "$(dirname "$0")/win32_lib.sh"
find_linux_build "$@"
echo "Linux programs from $linux"

# A loopback port with nothing behind it: one a service had, after it stopped.
down_port() {
  start_service --farm "$farm"
  stop "${pids[-1]}"
  unset 'pids[-1]'
}

failures=0
# Runs both hosts with the same arguments: same status, same stdout bytes, and the
# same first stderr line (the result code and its meaning) when they fail.
same() {
  local name=$1
  shift
  timeout 60 "$linux/xmlenum" "$@" >"$work/l.out" 2>"$work/l.err"
  local want=$?
  timeout 60 "$wine_run" "$prefix" "$exe" "$@" >"$work/w.out" 2>"$work/w.err"
  local got=$?
  local why=""
  [ "$got" -eq "$want" ] || why="status $got, Linux $want"
  cmp -s "$work/l.out" "$work/w.out" || why="${why:+$why; }stdout differs"
  if [ "$want" -ne 0 ] && [ "$(head -n 1 "$work/l.err")" != "$(head -n 1 "$work/w.err")" ]; then
    why="${why:+$why; }first stderr line differs"
  fi
  if [ -n "$why" ]; then
    echo "FAIL $name: $why"
    echo "  Linux:   $(head -c 300 "$work/l.out" | tr '\n' '|') / $(head -n 1 "$work/l.err")"
    echo "  Windows: $(head -c 300 "$work/w.out" | tr '\n' '|') / $(head -n 1 "$work/w.err")"
    failures=$((failures + 1))
  else
    echo "ok   $name (status $got, $(wc -c <"$work/w.out") bytes)"
  fi
}

start_service --farm "$farm"
plain=$port
for list in servers apps farms; do
  same "$list" --server "127.0.0.1:$plain" "$list"
done
same "sessions" --server "127.0.0.1:$plain" sessions WORKSTATION-12
same "sessions, a name with a space" --server "127.0.0.1:$plain" sessions "LAB PC 7"
same "apps as JSON" --server "127.0.0.1:$plain" --json apps
same "servers by DNS name" --server "127.0.0.1:$plain" --dns servers

start_service --farm "$farm" --framing chunked:7 --close
same "chunked framing, closed after each answer" --server "127.0.0.1:$port" apps
start_service --farm "$farm" --framing length --versions 1
same "length framing, version 1 only" --server "127.0.0.1:$port" servers

# Long enough (about 2 MB) for the host library's helper thread to take part.
awk 'BEGIN {
  printf "{\"servers\": [], \"farms\": [], \"sessions\": {}, \"applications\": ["
  for (i = 0; i < 20000; i++) printf "%s{\"name\": \"Long List & Co %05d\", \"folder\": \"F\"}", (i ? ", " : ""), i
  print "]}"
}' >"$work/long.json"
start_service --farm "$work/long.json"
same "a long answer" --server "127.0.0.1:$port" apps
start_service --farm "$work/long.json" --framing chunked
same "a long chunked answer" --server "127.0.0.1:$port" apps

cat >"$work/moved.json" <<'FARM'
{"servers": ["SRV-MOVED"], "farms": ["Moved Farm"], "applications": [{"name": "Moved App"}],
 "sessions": {}}
FARM
# The driver moves only to another address, so the second service has its own.
service_address=127.0.0.2 start_service --farm "$work/moved.json"
moved=$port
start_service --farm "$farm" --address "dot:127.0.0.2:$moved"
same "a named address moves the driver" --server "127.0.0.1:$port" apps
grep -qx "Moved App" "$work/w.out" || { echo "FAIL the move: $(cat "$work/w.out")"; failures=$((failures + 1)); }

start_service --farm "$farm" --error-id "Farm offline"
same "a service error" --server "127.0.0.1:$port" apps
start_service --farm "$farm" --browser-error 0x0000000e
same "a BrowserError" --server "127.0.0.1:$port" farms

down_port
same "a server that is down" --server "127.0.0.1:$port" apps
same "a server that is down, then one that answers" --server "127.0.0.1:$port" \
  --server "127.0.0.1:$plain" servers

start_service --farm "$farm" --stall-ms 3000
same "a stall past the time-out" --server "127.0.0.1:$port" --timeout 500 apps

[ "$failures" -eq 0 ]
