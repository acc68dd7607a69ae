# Shared by the install tests (sourced, with $work set): failing with a reason,
# quiet commands, and the sample service they list from.

service_pid=

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs a command with its output kept, shown only when it fails.
quiet() {
  local log=$work/last.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

# Starts the xmlenum-directory program given, with its options, on a free loopback
# port; sets $port, or fails within 30 s.
start_service() {
  "$@" --listen 127.0.0.1:0 >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/service.out")
    [ -n "$port" ] && return 0
    kill -0 "$service_pid" 2>/dev/null || fail "xmlenum-directory ended: $(cat "$work/service.err")"
    sleep 0.1
  done
  fail "xmlenum-directory named no port within 30 seconds"
}

# Stops the sample service, waiting a bounded time before killing it outright.
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
