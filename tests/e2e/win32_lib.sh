# Shared by the Windows end-to-end scripts (sourced): the Linux build whose sample
# service and xmlenum they measure against, a scratch directory, and the processes
# they start, all stopped on exit.

# Sets $linux to the first of the given build trees (or $XMLENUM_LINUX_BUILD) holding
# xmlenum and xmlenum-directory; without one, says so and skips the test (77).
find_linux_build() {
  local dirs=("$@") d
  [ -n "${XMLENUM_LINUX_BUILD-}" ] && dirs=("$XMLENUM_LINUX_BUILD")
  linux=""
  for d in "${dirs[@]}"; do
    if [ -x "$d/xmlenum" ] && [ -x "$d/xmlenum-directory" ]; then
      linux=$d
      return 0
    fi
  done
  echo "skipped: no Linux build with xmlenum and xmlenum-directory in: ${dirs[*]}"
  echo "(build the native or release preset first, or set XMLENUM_LINUX_BUILD)"
  exit 77
}

work=$(mktemp -d)
pids=()
# Stops processes: TERM, up to 5 s for them to end, then KILL, so the wait is bounded.
stop() {
  local pid _
  for pid in "$@"; do kill "$pid" 2>/dev/null; done
  for pid in "$@"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
cleanup() {
  stop "${pids[@]+"${pids[@]}"}"
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a sample service on $service_address (127.0.0.1 unless set) with the given options;
# sets $port, or fails within 30 s.
service_count=0
start_service() {
  service_count=$((service_count + 1))
  local out=$work/service$service_count address=${service_address:-127.0.0.1}
  "$linux/xmlenum-directory" --listen "$address:0" --quiet "$@" >"$out" 2>&1 &
  pids+=($!)
  port=""
  for _ in $(seq 300); do
    port=$(sed -n "s/^listening on $address:\([0-9]*\)\$/\1/p" "$out" | head -n 1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "the service did not start: $(cat "$out")"
  exit 1
}
