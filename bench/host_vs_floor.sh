#!/usr/bin/env bash
# Whole programs over loopback, in one run: `xmlenum apps > /dev/null` beside the floor
# (floor_client: the same exchanges on the wire, the same receive buffer as the host
# library, the same names written to stdout) and `curl -o /dev/null` on the same
# answers, at 10^3, 10^4, 10^5 and 7·10^5 applications, from nginx with Content-Length
# and from chunk_server with 16 KiB chunks. The programs take turns, one run each per
# turn. For each it prints the median and 90th percentile of wall and CPU time (user
# plus system, every thread, from wait4), the median peak RSS and the most threads the
# process had at once (one extra run under strace), then the goals' ratios, as
# Markdown tables to paste into bench/RESULTS.md.
#
#   cmake --preset release && cmake --build --preset release
#   RUNS=41 bench/host_vs_floor.sh                              the tree's own build
#   BUILD=<after tree> BUILD_BEFORE=<before tree> HOST_BUFFER=<bytes> RUNS=41 bench/host_vs_floor.sh
#
# BUILD is a build tree holding xmlenum and libxmlenum.so beside it (default
# build/release); BUILD_BEFORE, when set, a second one whose xmlenum takes its turn in
# the same run. The floor, the chunk server, the runner and the answer files come from
# TOOLS (default build/release of this tree, which has this script's bench/).
# HOST_BUFFER is the host library's receive buffer in bytes, which the floor takes as
# its own (default 262144). Also: ITEMS ("1000 10000 100000 700000"), RUNS (runs per
# program and cell, 30), WARMUP (turns not counted, 3), SERVERS ("nginx chunked"),
# CHUNK (16384), CURL_EXCHANGES (2: the protocol-information request then the
# application request on one connection, as xmlenum; 1: the application request only),
# RAW (a file to keep every run's figures in). Needs nginx, curl and strace; only
# 127.0.0.1 is used, and every server started here is stopped here.
set -euo pipefail
cd "$(dirname "$0")/.."
tools=${TOOLS:-build/release}
build=${BUILD:-build/release}
before=${BUILD_BEFORE:-}
runs=${RUNS:-30}
warmup=${WARMUP:-3}
items_list=${ITEMS:-1000 10000 100000 700000}
servers=${SERVERS:-nginx chunked}
host_buffer=${HOST_BUFFER:-262144}
chunk=${CHUNK:-16384}
curl_exchanges=${CURL_EXCHANGES:-2}
nginx=$(command -v nginx || echo /usr/sbin/nginx)

fail() {
  echo "host_vs_floor: $*" >&2
  exit 1
}
for tool in "$nginx" curl strace; do
  command -v "$tool" >/dev/null 2>&1 || fail "needs $tool"
done
for program in "$tools/bench/floor_client" "$tools/bench/chunk_server" "$tools/bench/run_turns" \
  "$tools/bench/bench_loopback" "$build/xmlenum" ${before:+"$before/xmlenum"}; do
  [ -x "$program" ] || fail "no $program; build the release preset"
done
floor=$(realpath "$tools/bench/floor_client")
chunk_server=$(realpath "$tools/bench/chunk_server")
run_turns=$(realpath "$tools/bench/run_turns")
xmlenum=$(realpath "$build/xmlenum")
xmlenum_before=${before:+$(realpath "$before/xmlenum")}
curl=$(command -v curl)
"$floor" --buffer "$host_buffer" --content-lengths >/dev/null || fail "$floor has no --buffer"
unset XMLENUM_ACP  # the floor's requests are written for Windows-1252

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]+"${pids[@]}"}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The answers' bodies, and what they make: "items body-bytes list-bytes" a line.
printf '%s' '<?xml version="1.0" encoding="ISO-8859-1"?>
<!DOCTYPE TarvoProtocol SYSTEM "Tarvo.dtd">
<TarvoProtocol version="1.1"><ResponseProtocol><ServerAddress addresstype="no-change" /></ResponseProtocol></TarvoProtocol>
' | sed 's/$/\r/' >"$work/protocol.xml"
: >"$work/sizes"
for items in $items_list; do
  mkdir -p "$work/www/$items/scripts"
  cp "$work/protocol.xml" "$work/www/$items/protocol.xml"
  read -r _ _ _ body _ list < <("$tools/bench/bench_loopback" \
    --write-body="$items:$work/www/$items/scripts/Qalmo.dll")
  echo "$items $body $list" >>"$work/sizes"
done
read -r protocol_length apps_length < <("$floor" --content-lengths)
{
  printf '%s\r\n' '<?xml version="1.0" encoding="ISO-8859-1"?>' \
    '<!DOCTYPE TarvoProtocol SYSTEM "Tarvo.dtd">'
  printf '%s\r\n' '<TarvoProtocol version="1.1"><RequestProtocolInfo><ServerAddress addresstype="dot-port" /></RequestProtocolInfo></TarvoProtocol>'
} >"$work/protocol-request.xml"
{
  printf '%s\r\n' '<?xml version="1.0" encoding="ISO-8859-1"?>' \
    '<!DOCTYPE TarvoProtocol SYSTEM "Tarvo.dtd">' \
    '<TarvoProtocol version="1.1"><RequestAppData><Scope traverse="onelevel" />' \
    '<ServerType>all</ServerType><ClientType>kes30</ClientType>' \
    '</RequestAppData></TarvoProtocol>'
} >"$work/apps-request.xml"
[ "$(stat -c %s "$work/protocol-request.xml") $(stat -c %s "$work/apps-request.xml")" = \
  "$protocol_length $apps_length" ] || fail "curl's request bodies differ from the floor's"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
declare -A port

# nginx, one server a size, each on its own port. It answers a POST on a static file
# with 405; error_page serves the file instead, and the request's length tells the
# protocol-information request from the application request.
start_nginx() {
  local conf="$work/nginx.conf" items p pid
  local -a chosen=()
  for items in $items_list; do
    while :; do
      p=$((20000 + RANDOM % 40000))
      port_free "$p" && break
    done
    chosen+=("$p")
  done
  {
    echo "daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx-error.log;"
    [ "$(id -u)" -ne 0 ] || echo "user root;"
    echo "events { worker_connections 64; }"
    echo "http {"
    echo "  log_format sizes '\$connection \$connection_requests \$request_length \$status \$body_bytes_sent';"
    echo "  access_log $work/nginx.log sizes;"
    for kind in client_body proxy fastcgi uwsgi scgi; do
      echo "  ${kind}_temp_path $work/${kind}_temp;"
    done
    echo "  map \$content_length \$answer { default /scripts/Qalmo.dll; $protocol_length /protocol.xml; }"
    local i=0
    for items in $items_list; do
      echo "  server {"
      echo "    listen 127.0.0.1:${chosen[$i]};"
      echo "    root $work/www/$items;"
      echo "    location / { default_type text/xml; error_page 405 =200 \$answer; }"
      echo "  }"
      i=$((i + 1))
    done
    echo "}"
  } >"$conf"
  "$nginx" -p "$work/" -c "$conf" -e "$work/nginx-error.log" 2>>"$work/nginx.stderr" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    port_free "${chosen[-1]}" || break
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  local i=0
  for items in $items_list; do
    port_free "${chosen[$i]}" && return 1
    port[nginx:$items]=${chosen[$i]}
    i=$((i + 1))
  done
  return 0
}

start_chunked() {
  local files=() items i=0 pid
  for items in $items_list; do files+=("$work/www/$items/scripts/Qalmo.dll"); done
  "$chunk_server" --chunk "$chunk" "$work/protocol.xml" "${files[@]}" >"$work/chunked.ports" \
    2>>"$work/chunked.log" &
  pid=$!
  pids+=("$pid")
  local wanted
  wanted=$(wc -w <<<"$items_list")
  for _ in $(seq 200); do
    [ "$(wc -l <"$work/chunked.ports")" -ge "$wanted" ] && break
    kill -0 "$pid" 2>/dev/null || fail "chunk_server did not start"
    sleep 0.05
  done
  mapfile -t chosen <"$work/chunked.ports"
  for items in $items_list; do
    port[chunked:$items]=${chosen[$i]}
    i=$((i + 1))
  done
}

for server in $servers; do
  case $server in
    nginx)
      started=""
      for _ in 1 2 3 4 5; do
        if start_nginx; then started=1; break; fi
        kill "${pids[-1]}" 2>/dev/null || true
        wait "${pids[-1]}" 2>/dev/null || true
      done
      [ -n "$started" ] || {
        cat "$work/nginx-error.log" "$work/nginx.stderr" >&2 2>/dev/null || true
        fail "nginx did not start"
      }
      ;;
    chunked) start_chunked ;;
    *) fail "no server $server (nginx, chunked)" ;;
  esac
done

# The log of requests a server received, emptied (both open it to append).
log_of() { [ "$1" = nginx ] && echo "$work/nginx.log" || echo "$work/chunked.log"; }

# The programs of a cell as run_turns takes them, and each one's command in cmd[].
declare -A cmd
cell_commands() {
  local address=$1 url="http://$1/scripts/Qalmo.dll"
  cmd[floor]="$floor --buffer $host_buffer $address"
  cmd[xmlenum]="$xmlenum --server $address apps"
  [ -z "$before" ] || cmd[xmlenum-before]="$xmlenum_before --server $address apps"
  if [ "$curl_exchanges" = 2 ]; then
    cmd[curl]="$curl -s -S -f -o /dev/null -H Content-Type:text/xml --data-binary @$work/protocol-request.xml $url --next -s -S -f -o /dev/null -H Content-Type:text/xml --data-binary @$work/apps-request.xml $url"
  else
    cmd[curl]="$curl -s -S -f -o /dev/null -H Content-Type:text/xml --data-binary @$work/apps-request.xml $url"
  fi
}
programs=(floor xmlenum ${before:+xmlenum-before} curl)

# The most threads a process had at once, from its clone calls and its threads' ends.
max_threads() {
  strace -f -o "$work/strace" -e trace=clone,clone3 -e signal=none "$@" >/dev/null 2>&1 ||
    { echo "?"; return; }
  awk '
    NR == 1 { main = $1 }
    /clone3?\(|clone3? resumed/ && / = [0-9]+$/ { if ($0 ~ /CLONE_THREAD/ || $0 ~ /resumed/) { n++; if (n > top) top = n } }
    /\+\+\+ exited/ && $1 != main { n-- }
    END { print 1 + top }
  ' "$work/strace"
}

: >"$work/runs"
: >"$work/threads"
for server in $servers; do
  for items in $items_list; do
    address="127.0.0.1:${port[$server:$items]}"
    cell_commands "$address"
    read -r _ body_bytes _ < <(grep "^$items " "$work/sizes")
    log=$(log_of "$server")

    # One checked run of each: the same names from the floor and from each xmlenum,
    # the same requests on the wire, and curl's whole answer.
    : >"$log"
    # shellcheck disable=SC2086
    ${cmd[xmlenum]} >"$work/names.xmlenum" || fail "xmlenum failed on $address"
    # shellcheck disable=SC2086
    ${cmd[floor]} >"$work/names.floor" || fail "the floor failed on $address"
    sleep 0.1
    mapfile -t logged < <(cut -d' ' -f2- "$log")
    if [ "${#logged[@]}" -ne 4 ] || [ "${logged[0]}" != "${logged[2]}" ] ||
      [ "${logged[1]}" != "${logged[3]}" ]; then
      printf '  %s\n' "${logged[@]}" >&2
      fail "xmlenum and the floor did not make the same requests to $server"
    fi
    names=$(wc -l <"$work/names.xmlenum")
    [ "$names" -eq "$items" ] || fail "xmlenum listed $names names, not $items"
    cmp -s "$work/names.xmlenum" "$work/names.floor" || fail "the floor's names differ from xmlenum's"
    if [ -n "$before" ]; then
      # shellcheck disable=SC2086
      ${cmd[xmlenum-before]} | cmp -s - "$work/names.xmlenum" || fail "the two builds list different names"
    fi
    got=$("$curl" -s -S -f -H Content-Type:text/xml --data-binary "@$work/apps-request.xml" \
      "http://$address/scripts/Qalmo.dll" | wc -c)
    [ "$got" -eq "$body_bytes" ] || fail "curl received $got body bytes, not $body_bytes"

    args=()
    for program in "${programs[@]}"; do
      # shellcheck disable=SC2206
      args+=(-- "$program" ${cmd[$program]})
      # shellcheck disable=SC2086
      echo "$server $items $program $(max_threads ${cmd[$program]})" >>"$work/threads"
    done
    echo "host_vs_floor: $server, $items items: $runs turns" >&2
    "$run_turns" --warmup "$warmup" "$runs" "${args[@]}" | sed "s/^/$server $items /" >>"$work/runs" ||
      fail "a run failed on $address"
  done
done
[ -z "${RAW:-}" ] || cp "$work/runs" "$RAW"

describe() {
  local dir
  dir=$(awk -F= '/^CMAKE_HOME_DIRECTORY:/ { print $2 }' "$1/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$dir" ] && git -C "$dir" rev-parse --short HEAD >/dev/null 2>&1; then
    echo "$1 ($(git -C "$dir" rev-parse --abbrev-ref HEAD) at $(git -C "$dir" rev-parse --short HEAD))"
  else
    echo "$1"
  fi
}

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "xmlenum: $(describe "$build")${before:+; xmlenum-before: $(describe "$before")}"
echo "floor_client --buffer $host_buffer; chunks of $chunk bytes; curl: $curl_exchanges exchange(s) on one connection; $runs turns after $warmup, programs in turn"
echo
awk -v sizes="$work/sizes" -v threads="$work/threads" -v after="${before:+after}" '
  function sort(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  }
  function median(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  function p90(a, n,   k) { sort(a, n); k = int(0.9 * n); if (k < 0.9 * n) k++; return a[k] }
  function label(items) {
    return items == 1000 ? "10^3" : items == 10000 ? "10^4" : items == 100000 ? "10^5" : \
      items == 700000 ? "7·10^5" : items
  }
  BEGIN {
    while ((getline line < sizes) > 0) { split(line, f, " "); list[f[1]] = f[3]; body[f[1]] = f[2] }
    while ((getline line < threads) > 0) { split(line, f, " "); thr[f[1] " " f[2] " " f[3]] = f[4] }
  }
  {
    cell = $1 " " $2
    key = cell " " $4
    if (!(cell in seen)) { seen[cell] = 1; cells[++ncells] = cell }
    n = ++count[key]
    wall[key, n] = $5; cpu[key, n] = $6 + $7; rss[key, n] = $8
    if ($9 != 0) bad[key]++
  }
  END {
    split("floor xmlenum-before xmlenum curl", rank, " ")
    for (ci = 1; ci <= ncells; ci++) {
      for (j = 1; j <= 4; j++) if ((cells[ci] " " rank[j]) in count) order[++keys] = cells[ci] " " rank[j]
    }
    print "| answer | items | program | wall ms median | wall ms p90 | p90/median | CPU ms median | CPU ms p90 | CPU/wall | peak RSS MiB | threads |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, f, " "); n = count[key]
      for (i = 1; i <= n; i++) { w[i] = wall[key, i]; c[i] = cpu[key, i]; r[i] = rss[key, i] }
      wm = median(w, n); wp = p90(w, n); cm = median(c, n); cp = p90(c, n); rm = median(r, n)
      W[key] = wm; WP[key] = wp; C[key] = cm; R[key] = rm
      printf "| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n", \
        f[1] == "nginx" ? "nginx, Content-Length" : "16 KiB chunks", label(f[2]), f[3], \
        wm * 1e3, wp * 1e3, wp / wm, cm * 1e3, cp * 1e3, cm / wm, rm / 1024, thr[key] \
        (key in bad ? " (" bad[key] " runs failed)" : "")
    }
    print ""
    print "| answer | items | build | xmlenum/curl wall | xmlenum CPU/wall | xmlenum CPU / floor CPU | xmlenum p90/median | xmlenum/floor wall | peak RSS over the list MiB | threads |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    print "| goal | | | ≤ 1.15 at 10^5, 7·10^5 | ≤ 1.2 | ≤ 1.3 | ≤ 1.5 at 10^4 | | ≤ 4 | 1 |"
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, f, " ")
      if (f[3] != "xmlenum" && f[3] != "xmlenum-before") continue
      base = f[1] " " f[2] " "
      printf "| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n", \
        f[1] == "nginx" ? "nginx, Content-Length" : "16 KiB chunks", label(f[2]), \
        f[3] == "xmlenum" ? (after != "" ? after : "xmlenum") : "before", W[key] / W[base "curl"], C[key] / W[key], \
        C[key] / C[base "floor"], WP[key] / W[key], W[key] / W[base "floor"], \
        R[key] / 1024 - list[f[2]] / 1048576, thr[key]
    }
  }
' "$work/runs"
echo
echo "Lists: $(awk '{ printf "%s%s items %.2f MiB", (NR > 1 ? "; " : ""), $1, $3 / 1048576 }' "$work/sizes")."
