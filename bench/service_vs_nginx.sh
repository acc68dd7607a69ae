#!/usr/bin/env bash
# The sample directory service against nginx serving the same answer bytes, in one run:
# answers per second at 1 and 16 connections (wrk, POST of the driver's application
# request) and each server's peak RSS. Every program named on the command line is
# measured beside nginx, so an older build can be compared with a newer one.
#
#   bench/service_vs_nginx.sh [-n APPLICATIONS] [-d SECONDS] [SERVICE...]
#
# SERVICE defaults to build/release/xmlenum-directory. Needs wrk and nginx.
set -euo pipefail
cd "$(dirname "$0")/.."

apps=100000
seconds=5
while getopts "n:d:" opt; do
  case $opt in
    n) apps=$OPTARG ;;
    d) seconds=$OPTARG ;;
    *) echo "usage: $0 [-n APPLICATIONS] [-d SECONDS] [SERVICE...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
services=("$@")
[ ${#services[@]} -gt 0 ] || services=(build/release/xmlenum-directory)
for tool in wrk /usr/sbin/nginx curl; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/service_vs_nginx.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]+"${pids[@]}"}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A farm of $apps applications in ten folders.
awk -v n="$apps" 'BEGIN {
  printf "{\"servers\": [\"SRV-1\"], \"applications\": [\n"
  for (i = 1; i <= n; i++)
    printf "  {\"name\": \"Application %07d & Co\", \"folder\": \"Folder %d\"}%s\n", i, i % 10, (i < n ? "," : "")
  printf "]}\n"
}' >"$work/farm.json"

request='<?xml version="1.0" encoding="ISO-8859-1"?>\r\n<!DOCTYPE TarvoProtocol SYSTEM "Tarvo.dtd">\r\n<TarvoProtocol version="1.1"><RequestAppData><Scope traverse="onelevel" />\r\n<ServerType>all</ServerType><ClientType>kes30</ClientType>\r\n</RequestAppData></TarvoProtocol>\r\n'
printf '%b' "$request" >"$work/request.xml"
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
local f = io.open("$work/request.xml", "rb")
wrk.body = f:read("*a")
f:close()
EOF

# Starts a program in the background; its PID in $started.
start() {
  "$@" &
  started=$!
  pids+=("$started")
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$0: nothing listens on port $1" >&2
  exit 1
}

# A port nothing answers on (a race with other programs, which is fine for a benchmark).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Peak RSS in MB of a process and its children (nginx's master and worker).
peak_rss() {
  local total=0 p kb
  for p in $1 $(pgrep -P "$1" || true); do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  awk -v k="$total" 'BEGIN {printf "%.1f", k / 1024}'
}

# Answers per second from wrk at $2 connections against port $1.
rate() {
  wrk -t "$(($2 < 4 ? $2 : 4))" -c "$2" -d "${seconds}s" -s "$work/post.lua" \
    "http://127.0.0.1:$1/scripts/Qalmo.dll" | awk '/^Requests\/sec:/ {print $2}'
}

printf '%-40s %12s %12s %10s\n' server "1 conn/s" "16 conn/s" "RSS MB"
report() {
  printf '%-40s %12s %12s %10s\n' "$1" "$2" "$3" "$4"
}

answer_size=""
for service in "${services[@]}"; do
  port=$(free_port)
  start "$service" --quiet --farm "$work/farm.json" --listen "127.0.0.1:$port" >/dev/null
  pid=$started
  wait_port "$port"
  if [ -z "$answer_size" ]; then
    # nginx gets the bytes this service answers, to serve them with Content-Length.
    mkdir -p "$work/root/scripts"
    curl -s --data-binary "@$work/request.xml" -H 'Content-Type: text/xml' \
      "http://127.0.0.1:$port/scripts/Qalmo.dll" -o "$work/root/scripts/Qalmo.dll"
    chmod -R a+rX "$work/root"
    answer_size=$(stat -c %s "$work/root/scripts/Qalmo.dll")
  fi
  one=$(rate "$port" 1)
  sixteen=$(rate "$port" 16)
  report "$service" "$one" "$sixteen" "$(peak_rss "$pid")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

port=$(free_port)
user=""
[ "$(id -u)" -ne 0 ] || user="user root;"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
$user
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/client_temp;
  proxy_temp_path $work/proxy_temp;
  fastcgi_temp_path $work/fastcgi_temp;
  uwsgi_temp_path $work/uwsgi_temp;
  scgi_temp_path $work/scgi_temp;
  default_type text/xml;
  server {
    listen 127.0.0.1:$port;
    root $work/root;
    location / {
      error_page 405 =200 \$uri;
    }
  }
}
EOF
start /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log"
pid=$started
wait_port "$port"
got=$(curl -s --data-binary "@$work/request.xml" "http://127.0.0.1:$port/scripts/Qalmo.dll" | wc -c)
[ "$got" -eq "$answer_size" ] || { echo "$0: nginx served $got bytes, not $answer_size" >&2; exit 1; }
one=$(rate "$port" 1)
sixteen=$(rate "$port" 16)
report "nginx (same $answer_size bytes)" "$one" "$sixteen" "$(peak_rss "$pid")"
