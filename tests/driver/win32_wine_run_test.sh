#!/usr/bin/env bash
# The Wine wrapper's one retry, against a stand-in for wine: which runs it repeats
# and which status it passes on.
#   win32_wine_run_test.sh WRAPPER
set -uo pipefail
wrapper=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/.ready"

# The stand-in plays one scripted run per call: "<output> <how it ends>".
cat >"$work/bin/wine" <<'STANDIN'
#!/usr/bin/env bash
n=$(($(cat "$SCRIPT.count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$SCRIPT.count"
echo "$WINEPREFIX" >"$SCRIPT.prefix"
read -r output ending < <(sed -n "${n}p" "$SCRIPT")
case $output in
  passed) echo "[  PASSED  ] 3 tests." ;;
  failed) echo "[  PASSED  ] 2 tests."; echo "[  FAILED  ] 1 test, listed below:" ;;
  none) echo "listing" ;;
esac
case $ending in
  segv) kill -SEGV $$ ;;
  *) exit "$ending" ;;
esac
STANDIN
chmod +x "$work/bin/wine"

failures=0
# The wrapper's stdout goes to $out (/dev/null unless set).
check() {  # name, expected status, expected runs, then the script's lines
  local name=$1 want_status=$2 want_runs=$3
  shift 3
  printf '%s\n' "$@" >"$work/script"
  rm -f "$work/script.count"
  SCRIPT=$work/script PATH=$work/bin:$PATH "$wrapper" "$work/prefix" program.exe >"${out:-/dev/null}" 2>&1
  local status=$? runs
  runs=$(cat "$work/script.count")
  if [ "$status" -ne "$want_status" ] || [ "$runs" -ne "$want_runs" ]; then
    echo "FAIL $name: status $status after $runs runs, expected $want_status after $want_runs"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "a passed run" 0 1 "passed 0"
check "SIGSEGV after a passed run, then a pass" 0 2 "passed segv" "passed 0"
check "SIGSEGV after a passed run, twice" 139 2 "passed segv" "passed segv"
check "SIGSEGV after a failed run" 139 1 "failed segv" "passed 0"
check "a failed run" 1 1 "failed 1" "passed 0"
check "SIGSEGV with no test report" 139 1 "none segv" "passed 0"
check "a Windows exception after a passed run" 5 1 "passed 5" "passed 0"
check "SIGSEGV after a pass, then a failure" 1 2 "passed segv" "failed 1"
# A stdout that cannot be written fails the run, and is never retried.
out=/dev/full check "a passed run, stdout full" 1 1 "passed 0" "passed 0"
out=/dev/full check "a failed run, stdout full" 3 1 "failed 3" "passed 0"
out=/dev/full check "SIGSEGV after a passed run, stdout full" 139 1 "passed segv" "passed 0"

# Wine refuses a relative prefix: the wrapper hands it on absolute.
printf 'none 0\n' >"$work/script"
rm -f "$work/script.count" "$work/script.prefix"
(cd "$work" && SCRIPT=$work/script PATH=$work/bin:$PATH "$wrapper" prefix program.exe >/dev/null 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ "$(cat "$work/script.prefix")" != "$work/prefix" ]; then
  echo "FAIL a relative prefix: status $status, WINEPREFIX $(cat "$work/script.prefix")"
  failures=$((failures + 1))
else
  echo "ok   a relative prefix"
fi
[ "$failures" -eq 0 ]
