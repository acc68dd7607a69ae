#!/usr/bin/env bash
# xmlenum.exe --tls under Wine against nginx terminating TLS on loopback in front of
# the Linux-built sample service, with certificates made for the run: every case
# must end with the status the Linux host gives, the same names byte for byte.
#   win32_tls_test.sh WINE_RUN PREFIX XMLENUM_EXE FARM LINUX_BUILD_DIR...
# The first LINUX_BUILD_DIR holding xmlenum and xmlenum-directory is used
# (XMLENUM_LINUX_BUILD overrides them); without one, or without nginx, openssl or
# node, the test is skipped (77).
set -uo pipefail
wine_run=$1 prefix=$2 exe=$3 farm=$4
shift 4
source "$(dirname "$0")/win32_lib.sh"
find_linux_build "$@"
nginx=/usr/sbin/nginx
for program in "$nginx" openssl node; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 77; }
done
echo "Linux programs from $linux"

# --- certificates ---
ssl() { openssl "$@" 2>>"$work/openssl.log" >/dev/null || { echo "openssl $1 failed: $(cat "$work/openssl.log")"; exit 1; }; }
key() { ssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$1.key"; }
# The CAs sign with RSA: Wine's crypt32 takes some valid ECDSA signatures for
# invalid (one whose s is a byte shorter than the curve's size, for one).
ca() {
  ssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$1.key"
  ssl req -x509 -new -key "$work/$1.key" -out "$work/$1.pem" -days 2 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# server NAME CA ALT_NAMES DAYS (negative: expired) [USAGE]
server() {
  key "$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=%s\n' "$3" "${5:-serverAuth}" >"$work/$1.ext"
  ssl req -new -key "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$1.test"
  ssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" -CAcreateserial \
    -out "$work/$1.pem" -days "$4" -extfile "$work/$1.ext"
}
local_names="DNS:localhost,IP:127.0.0.1"
ca ca "/CN=xmlenum test CA"
ca rogue "/CN=some other CA"
server good ca "$local_names" 2
server wrong ca "DNS:wrong.example,IP:127.0.0.3" 2
server expired ca "$local_names" -1
server byname ca "DNS:localhost" 2
server client ca "$local_names" 2 clientAuth
server leaf rogue "$local_names" 2
server second ca "IP:127.0.0.2" 2
# About 190 KB: more than a TLS client takes in one handshake message.
server huge ca "$local_names$(for i in $(seq 100000 109000); do printf ',DNS:name-%s.test' "$i"; done)" 2
# An unknown CA with the whole chain sent: the leaf, then its CA.
server chain rogue "$local_names" 2
cat "$work/rogue.pem" >>"$work/chain.pem"

# --- servers ---
start_service --farm "$farm"
length_upstream=$port
start_service --farm "$farm" --framing chunked:7
chunked_upstream=$port
# Long enough (about 2 MB) for many records, and records split across receives.
awk 'BEGIN {
  printf "{\"servers\": [], \"farms\": [], \"sessions\": {}, \"applications\": ["
  for (i = 0; i < 20000; i++) printf "%s{\"name\": \"Long List & Co %05d\", \"folder\": \"F\"}", (i ? ", " : ""), i
  print "]}"
}' >"$work/long.json"
start_service --farm "$work/long.json"
long_upstream=$port
start_service --farm "$work/long.json" --framing chunked
long_chunked_upstream=$port

# A port nothing else holds: what the kernel hands out, released again.
free_port() { timeout 10 node -e 's=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# nginx with one listener per case; each hands requests on over plain HTTP, as
# chunks or with a length as the service sends them.
declare -A ports hosts
conf=$work/nginx.conf
{
  echo "daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;"
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  echo "events { worker_connections 64; }"
  echo "http { access_log off;"
  for kind in client_body proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $work/${kind}_temp;"; done
} >"$conf"
# listener NAME CERTIFICATE UPSTREAM [PROTOCOLS [CIPHERS]]; with $server_name set,
# a second block on the port of $sni_of for a client that names it in its hello;
# with $extra set, that line in the block too.
listener() {
  local name=$1 cert=$2 upstream=$3 protocols=${4:-TLSv1.2 TLSv1.3} ciphers=${5-}
  local listen
  if [ -n "${server_name-}" ]; then
    ports[$name]=${ports[$sni_of]}
    listen="127.0.0.1:${ports[$name]}"
  else
    ports[$name]=$(free_port)
    hosts[$name]=${address:-127.0.0.1}
    listen="${hosts[$name]}:${ports[$name]} default_server"
  fi
  {
    echo "  server { listen $listen$([ "$cert" != plain ] && echo " ssl");"
    [ -n "${server_name-}" ] && echo "    server_name $server_name;"
    if [ "$cert" != plain ]; then
      echo "    ssl_certificate $work/$cert.pem; ssl_certificate_key $work/$cert.key;"
      echo "    ssl_protocols $protocols;"
      [ -n "$ciphers" ] && echo "    ssl_ciphers $ciphers;"
      [ -n "${extra-}" ] && echo "    $extra"
    fi
    echo "    location / { proxy_pass http://127.0.0.1:$upstream; proxy_http_version 1.1;"
    echo "      proxy_set_header Connection \"\"; proxy_buffering off; } }"
  } >>"$conf"
}
listener good good "$length_upstream"
listener chunked good "$chunked_upstream"
listener byname byname "$length_upstream"
# A service at 127.0.0.2 that names its server by DNS name: the byname listener.
start_service --farm "$farm" --address "dns:localhost:${ports[byname]}"
address=127.0.0.2 listener second second "$port"
listener huge huge "$length_upstream"
listener tls12 good "$length_upstream" TLSv1.2
listener wrong wrong "$length_upstream"
listener client client "$length_upstream"
listener expired expired "$length_upstream"
listener chain chain "$length_upstream"
listener leaf leaf "$length_upstream"
listener tls10 good "$length_upstream" TLSv1 "DEFAULT:@SECLEVEL=0"
listener tls13 good "$length_upstream" TLSv1.3
listener plain plain "$length_upstream"
listener long good "$long_upstream"
extra="ssl_verify_client optional_no_ca;" listener client_cert good "$length_upstream"
listener long_chunked good "$long_chunked_upstream"
# One port, the wrong certificate unless the hello names localhost, or the address.
listener sni wrong "$length_upstream"
server_name=localhost sni_of=sni listener sni_name good "$length_upstream"
server_name=127.0.0.1 sni_of=sni listener sni_address good "$length_upstream"
echo "}" >>"$conf"
"$nginx" -p "$work/" -c "$conf" -e "$work/error.log" >"$work/nginx.out" 2>&1 &
pids+=($!)
# A server that takes the connection and never says a word, and one that greets
# every client in another protocol.
node -e 'const s=require("net").createServer(c=>{c.on("error",()=>{})}).listen(0,"127.0.0.1",()=>console.log(s.address().port))' \
  >"$work/stall.port" 2>&1 &
pids+=($!)
node -e 'const s=require("net").createServer(c=>{c.on("error",()=>{});c.write("SSH-2.0-other\r\n")}).listen(0,"127.0.0.1",()=>console.log(s.address().port))' \
  >"$work/other.port" 2>&1 &
pids+=($!)
# Takes the hello and the request, in TLS, and answers the start of a status line alone.
node -e '
const tls = require("tls"), fs = require("fs");
const s = tls.createServer({key: fs.readFileSync(process.argv[1]), cert: fs.readFileSync(process.argv[2])},
  c => { c.on("error", () => {}); c.once("data", () => c.write("HTT")); });
s.on("tlsClientError", () => {});
s.listen(0, "127.0.0.1", () => console.log(s.address().port));' "$work/good.key" "$work/good.pem" \
  >"$work/status.port" 2>&1 &
pids+=($!)
# Between the client and the TLS 1.2 listener: passes the handshake on, then answers
# the request with an alert in the clear, outside the session.
node -e '
const net = require("net");
const s = net.createServer(c => {
  const u = net.connect(+process.argv[1], "127.0.0.1");
  let held = Buffer.alloc(0), broken = false;
  c.on("data", d => {
    if (broken) return;
    held = Buffer.concat([held, d]);
    while (held.length >= 5 && held.length >= 5 + held.readUInt16BE(3)) {
      const length = 5 + held.readUInt16BE(3);
      if (held[0] === 23) {
        broken = true;
        c.write(Buffer.from([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28]));
        return;
      }
      u.write(held.subarray(0, length));
      held = held.subarray(length);
    }
  });
  u.on("data", d => { if (!broken) c.write(d); });
  c.on("error", () => {}); c.on("close", () => u.destroy()); u.on("error", () => c.destroy());
}).listen(0, "127.0.0.1", () => console.log(s.address().port));' "${ports[tls12]}" \
  >"$work/alert.port" 2>&1 &
pids+=($!)
# Between the client and the good listener: records the content type of the last
# TLS record each client sent before it closed.
node -e '
const net = require("net"), fs = require("fs");
const s = net.createServer(c => {
  const u = net.connect(+process.argv[1], "127.0.0.1");
  const sent = [];
  c.on("data", d => { sent.push(d); u.write(d); });
  u.on("data", d => c.write(d));
  const done = () => {
    const b = Buffer.concat(sent);
    let at = 0, last = -1;
    while (at + 5 <= b.length) { last = b[at]; at += 5 + b.readUInt16BE(at + 3); }
    fs.appendFileSync(process.argv[2], "last " + last + "\n");
    u.destroy();
  };
  c.on("end", done); c.on("error", () => {}); u.on("error", () => c.destroy());
}).listen(0, "127.0.0.1", () => console.log(s.address().port));' "${ports[good]}" "$work/records" \
  >"$work/recorder.port" 2>&1 &
pids+=($!)
listening() { (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null; }
for name in "${!ports[@]}"; do
  for _ in $(seq 100); do
    listening "${ports[$name]}" "${hosts[$name]-}" && break
    sleep 0.1
  done
  listening "${ports[$name]}" "${hosts[$name]-}" || { echo "nginx is not listening: $(cat "$work/error.log" "$work/nginx.out")"; exit 1; }
done
for _ in $(seq 100); do
  stall=$(head -n 1 "$work/stall.port")
  [ -n "$stall" ] && break
  sleep 0.1
done
[ -n "$stall" ] || { echo "the stalling server did not start"; exit 1; }
for _ in $(seq 100); do
  other=$(head -n 1 "$work/other.port")
  [ -n "$other" ] && break
  sleep 0.1
done
[ -n "$other" ] || { echo "the other protocol's server did not start"; exit 1; }
for _ in $(seq 100); do
  recorder=$(head -n 1 "$work/recorder.port")
  [ -n "$recorder" ] && break
  sleep 0.1
done
[ -n "$recorder" ] || { echo "the recording proxy did not start"; exit 1; }
for _ in $(seq 100); do
  status_port=$(head -n 1 "$work/status.port")
  alert=$(head -n 1 "$work/alert.port")
  [ -n "$status_port" ] && [ -n "$alert" ] && break
  sleep 0.1
done
[ -n "$status_port" ] && [ -n "$alert" ] || { echo "the scripted TLS servers did not start"; exit 1; }

# --- cases ---
failures=0
# case NAME WANT [--stderr] ARGS...: both hosts end with status WANT and the same
# stdout; with --stderr, with the same first stderr line too.
case_() {
  local name=$1 want=$2
  shift 2
  local compare_err=0
  [ "$1" = --stderr ] && { compare_err=1; shift; }
  timeout 60 "$linux/xmlenum" "$@" >"$work/l.out" 2>"$work/l.err"
  local linux_status=$?
  timeout 60 "$wine_run" "$prefix" "$exe" "$@" >"$work/w.out" 2>"$work/w.err"
  local got=$?
  local why=""
  [ "$got" -eq "$want" ] || why="status $got, wanted $want"
  [ "$linux_status" -eq "$want" ] || why="${why:+$why; }Linux status $linux_status, wanted $want"
  cmp -s "$work/l.out" "$work/w.out" || why="${why:+$why; }stdout differs"
  if [ "$compare_err" -eq 1 ] && [ "$(head -n 1 "$work/l.err")" != "$(head -n 1 "$work/w.err")" ]; then
    why="${why:+$why; }first stderr line differs"
  fi
  if [ -n "$why" ]; then
    echo "FAIL $name: $why"
    echo "  Linux:   $(head -c 300 "$work/l.out" | tr '\n' '|') / $(head -n 1 "$work/l.err")"
    echo "  Windows: $(head -c 300 "$work/w.out" | tr '\n' '|') / $(head -n 1 "$work/w.err")"
    failures=$((failures + 1))
  else
    echo "ok   $name (status $got, $(wc -c <"$work/w.out") bytes) $(head -n 1 "$work/w.err")"
  fi
}

tls=(--tls --cacert "$work/ca.pem" --timeout 3000)
for list in servers apps farms "sessions WORKSTATION-12"; do
  # shellcheck disable=SC2086
  case_ "$list, Content-Length" 0 "${tls[@]}" --server "localhost:${ports[good]}" $list
  # shellcheck disable=SC2086
  case_ "$list, chunked" 0 "${tls[@]}" --server "localhost:${ports[chunked]}" $list
done
case_ "apps as JSON, by address" 0 "${tls[@]}" --json --server "127.0.0.1:${ports[good]}" apps
case_ "apps, verbose" 0 "${tls[@]}" --verbose --server "localhost:${ports[good]}" apps
grep -a "^tls " "$work/w.err" | head -n 1
grep -q "TLSv1.2" "$work/w.err" || { echo "FAIL the verbose trace names no TLS 1.2: $(grep -i tls "$work/w.err" | head -3)"; failures=$((failures + 1)); }

case_ "a server that asks for a client certificate" 0 "${tls[@]}" --server "localhost:${ports[client_cert]}" apps
case_ "a long answer" 0 "${tls[@]}" --server "localhost:${ports[long]}" apps
case_ "a long chunked answer" 0 "${tls[@]}" --server "localhost:${ports[long_chunked]}" apps

# SNI for names only: the address gets the default certificate, not the one for
# a hello that names the address.
case_ "SNI with a name" 0 "${tls[@]}" --server "localhost:${ports[sni]}" apps
case_ "no SNI for an address" 10 --stderr "${tls[@]}" --server "127.0.0.1:${ports[sni]}" apps

# close_notify is the last record the client sends (an alert, type 21).
: >"$work/records"
timeout 60 "$wine_run" "$prefix" "$exe" "${tls[@]}" --server "localhost:$recorder" farms >"$work/w.out" 2>"$work/w.err"
status=$?
for _ in $(seq 50); do
  [ -s "$work/records" ] && break
  sleep 0.1
done
if [ "$status" -ne 0 ] || [ "$(cat "$work/records")" != "last 21" ]; then
  echo "FAIL close_notify: status $status, records: $(tr '\n' '|' <"$work/records") $(head -n 1 "$work/w.err")"
  failures=$((failures + 1))
else
  echo "ok   close_notify is the last record sent"
fi

case_ "a CA file that does not exist" 2 --tls --cacert "$work/missing.pem" --server "localhost:${ports[good]}" apps
case_ "a CA file without certificates" 2 --tls --cacert "$work/ca.key" --server "localhost:${ports[good]}" apps
case_ "wrong name" 10 --stderr "${tls[@]}" --server "localhost:${ports[wrong]}" apps
case_ "an address the certificate does not hold" 10 --stderr "${tls[@]}" --server "127.0.0.1:${ports[byname]}" apps
case_ "the name alone, by name" 0 "${tls[@]}" --server "localhost:${ports[byname]}" apps
case_ "expired" 11 --stderr "${tls[@]}" --server "localhost:${ports[expired]}" apps
case_ "a certificate for clients only" 9 --stderr "${tls[@]}" --server "localhost:${ports[client]}" apps
case_ "unknown CA, whole chain sent" 9 --stderr "${tls[@]}" --server "localhost:${ports[chain]}" apps
case_ "unknown CA, leaf alone" 9 --stderr "${tls[@]}" --server "localhost:${ports[leaf]}" apps
case_ "the system's CA store does not hold the test CA" 9 --stderr --tls --timeout 3000 --server "localhost:${ports[good]}" apps
case_ "unknown CA, insecure" 0 --tls --insecure --timeout 3000 --server "localhost:${ports[leaf]}" apps
case_ "TLS 1.0 only" 12 "${tls[@]}" --server "localhost:${ports[tls10]}" apps
case_ "plain HTTP" 13 --stderr "${tls[@]}" --server "localhost:${ports[plain]}" apps
case_ "a server of another protocol" 13 --stderr "${tls[@]}" --server "localhost:$other" apps
case_ "a stall in the handshake" 5 --stderr "${tls[@]}" --timeout 1000 --server "localhost:$stall" apps
case_ "a stall in the status line" 5 --stderr "${tls[@]}" --timeout 1000 --server "localhost:$status_port" apps
case_ "an alert after the handshake" 12 "${tls[@]}" --server "localhost:$alert" apps
case_ "a huge certificate" 12 "${tls[@]}" --server "localhost:${ports[huge]}" apps
# The service names localhost, whose certificate holds the name alone.
case_ "the name the service gives" 0 "${tls[@]}" --dns --server "127.0.0.2:${ports[second]}" farms

# Wine's Schannel has no TLS 1.3: there the case is skipped, with the reason.
timeout 60 "$wine_run" "$prefix" "$exe" "${tls[@]}" --server "localhost:${ports[tls13]}" apps >"$work/w.out" 2>"$work/w.err"
status=$?
if [ "$status" -eq 12 ] && [ -n "$(command -v wine)" ]; then
  echo "skip TLS 1.3 only: Wine's Schannel has no TLS 1.3 ($(head -n 1 "$work/w.err"))"
else
  case_ "TLS 1.3 only" 0 "${tls[@]}" --server "localhost:${ports[tls13]}" apps
fi

[ "$failures" -eq 0 ]
