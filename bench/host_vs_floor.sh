#!/usr/bin/env bash
# Whole programs over loopback: `xmlenum apps > /dev/null` against the receive floor
# (floor_client), both fetching the same answer of ITEMS applications that nginx
# serves with Content-Length. Prints a table of median wall times, the ratio to the
# floor (the median of the ratios of runs made in turn) and the peak RSS of each, and
# the size of the list.
#
#   bench/host_vs_floor.sh            after: cmake --preset release && cmake --build --preset release
#
# Needs nginx, hyperfine and GNU time (/usr/bin/time). Settings from the environment:
# BUILD (default build/release), ITEMS (700000), RUNS (runs per command, taken in turns, 30).
#
# Both programs make the same two exchanges on one kept-alive connection: the
# protocol-information request, then the application request, with the same bytes
# (the script checks nginx's log). The driver also makes one or two receive calls
# between them to see whether the connection stayed open; the floor does not.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
items=${ITEMS:-700000}
runs=${RUNS:-30}
nginx=$(command -v nginx || echo /usr/sbin/nginx)

for tool in "$nginx" hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "host_vs_floor: needs $tool" >&2; exit 1; }
done
for program in "$build/xmlenum" "$build/bench/floor_client" "$build/bench/bench_loopback"; do
  [ -x "$program" ] || { echo "host_vs_floor: no $program; build the release preset" >&2; exit 1; }
done
xmlenum=$(realpath "$build/xmlenum")
floor=$(realpath "$build/bench/floor_client")
unset XMLENUM_ACP  # the floor's requests are written for Windows-1252

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/scripts"
sizes=$("$build/bench/bench_loopback" --write-body="$items:$work/www/scripts/Qalmo.dll")
read -r _ _ _ body_bytes _ list_bytes <<<"$sizes"
printf '%s' '<?xml version="1.0" encoding="ISO-8859-1"?>
<!DOCTYPE TarvoProtocol SYSTEM "Tarvo.dtd">
<TarvoProtocol version="1.1"><ResponseProtocol><ServerAddress addresstype="no-change" /></ResponseProtocol></TarvoProtocol>
' | sed 's/$/\r/' >"$work/www/protocol.xml"
read -r protocol_length _ < <("$floor" --content-lengths)

# nginx answers a POST on a static file with 405; error_page serves the file instead,
# and the request's length tells the protocol-information request from the other.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_nginx() {
  local conf="$work/nginx.conf"
  {
    echo "daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;"
    [ "$(id -u)" -ne 0 ] || echo "user root;"
    echo "events { worker_connections 64; }"
    echo "http {"
    echo "  log_format sizes '\$connection_requests \$request_length \$content_length \$status \$body_bytes_sent';"
    echo "  access_log $work/access.log sizes;"
    for kind in client_body proxy fastcgi uwsgi scgi; do
      echo "  ${kind}_temp_path $work/${kind}_temp;"
    done
    echo "  map \$content_length \$answer { default /scripts/Qalmo.dll; $protocol_length /protocol.xml; }"
    echo "  server {"
    echo "    listen 127.0.0.1:$1;"
    echo "    root $work/www;"
    echo "    location / { default_type text/xml; error_page 405 =200 \$answer; }"
    echo "  }"
    echo "}"
  } >"$conf"
  "$nginx" -p "$work/" -c "$conf" -e "$work/error.log" 2>>"$work/nginx.stderr" &
  nginx_pid=$!
  for _ in $(seq 100); do
    port_free "$1" || return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}
port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  port_free "$candidate" || continue
  if start_nginx "$candidate"; then port=$candidate; break; fi
done
if [ -z "$port" ]; then
  echo "host_vs_floor: nginx did not start:" >&2
  cat "$work/error.log" "$work/nginx.stderr" >&2 2>/dev/null || true
  exit 1
fi
server="127.0.0.1:$port"

# One checked run of each, and the same requests from both in nginx's log.
names=$("$xmlenum" --server "$server" apps | wc -l)
[ "$names" -eq "$items" ] || { echo "host_vs_floor: xmlenum listed $names names, not $items" >&2; exit 1; }
"$floor" "$server"
mapfile -t logged <"$work/access.log"
if [ "${#logged[@]}" -ne 4 ] || [ "${logged[0]}" != "${logged[2]}" ] || [ "${logged[1]}" != "${logged[3]}" ]; then
  echo "host_vs_floor: xmlenum and the floor did not make the same requests:" >&2
  printf '  %s\n' "${logged[@]}" >&2
  exit 1
fi

# The two take turns, one run each, so that both meet the machine alike: on a shared
# machine its speed moves from one second to the next.
commands=(-n floor "$floor $server" -n xmlenum "$xmlenum --server $server apps")
hyperfine -N --warmup 3 --runs 1 "${commands[@]}" >/dev/null 2>&1
: >"$work/times.txt"
for _ in $(seq "$runs"); do
  hyperfine -N --runs 1 --export-csv "$work/one.csv" "${commands[@]}" >/dev/null 2>&1
  awk -F, 'NR > 1 { printf "%s ", $2 } END { print "" }' "$work/one.csv" >>"$work/times.txt"
done

# Peak RSS: the median of nine runs each, in KiB.
peak_rss() {
  local i
  for i in 1 2 3 4 5 6 7 8 9; do
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    cat "$work/rss"
  done | sort -n | sed -n 5p
}
floor_rss=$(peak_rss "$floor" "$server")
xmlenum_rss=$(peak_rss "$xmlenum" --server "$server" apps)

# Medians in ms of column $1 (1: the floor, 2: xmlenum), and of xmlenum over the floor
# in each round.
median() { sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'; }
median_ms() { awk -v c="$1" '{ print $c * 1000 }' "$work/times.txt" | median | awk '{ printf "%.1f", $1 }'; }
floor_ms=$(median_ms 1)
xmlenum_ms=$(median_ms 2)
ratio=$(awk '{ print $2 / $1 }' "$work/times.txt" | median | awk '{ printf "%.2f", $1 }')
mb() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

echo
echo "$items applications; answer body $body_bytes bytes; list $list_bytes bytes" \
  "($(awk -v b="$list_bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB); median of $runs runs"
echo
echo "| command | wall ms | ratio to floor | peak RSS MiB |"
echo "|---|---|---|---|"
echo "| floor_client (2 exchanges, 4 KiB buffer) | $floor_ms | 1.00 | $(mb "$floor_rss") |"
echo "| xmlenum apps > /dev/null | $xmlenum_ms | $ratio | $(mb "$xmlenum_rss") |"
