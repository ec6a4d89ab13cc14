#!/usr/bin/env bash
# Starts the unmodified program as a user would, in a fresh home, checks that its window drew
# the front end, closes it and expects a clean exit; then starts it on a database written by
# a newer version and expects it to refuse with its start-up message.
#
#   smoke_test.sh <quillmetric> <close_window> <make_database>   (under xvfb-run and dbus-run-session)
set -euo pipefail
program=$1
closer=$2
make_database=$3
wait_secs=${QM_SMOKE_WAIT_SECS:-180}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fresh_home() {
  local root=$1
  mkdir -p "$root"/{home,data,state,cache,config}
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
  export XDG_CACHE_HOME=$root/cache XDG_CONFIG_HOME=$root/config NO_AT_BRIDGE=1
}

fail() {
  echo "smoke: $*" >&2
  exit 1
}

# ---- a normal start ---------------------------------------------------------------------
fresh_home "$work/first"
log=$XDG_STATE_HOME/com.quillmetric.app/logs/quillmetric.log
"$program" >"$work/first.out" 2>"$work/first.err" &
pid=$!

deadline=$((SECONDS + wait_secs))
until [ -f "$log" ] && grep -q "\]\[quillmetric_lib::shell\]\[INFO\] the front end has loaded" "$log"; do
  kill -0 "$pid" 2>/dev/null || fail "the program ended during start-up: $(cat "$work/first.err")"
  [ $SECONDS -lt $deadline ] || fail "no start-up lines in the log within ${wait_secs}s"
  sleep 0.1
done
grep -q "\]\[quillmetric_lib::shell\]\[INFO\] the main window is open" "$log" || fail "the window was not logged"
grep -q "\]\[quillmetric_lib::cache\]\[INFO\] local cache ready" "$log" || fail "the store was not logged"

# The page draws its frame in its own colours: the header's bottom border and the sidebar's
# right border in the border token (a light grey, not the web view's white), and text.
light_grey() {
  [[ $1 =~ ^srgb\(([0-9]+),([0-9]+),([0-9]+)\)$ ]] || return 1
  local c
  for c in "${BASH_REMATCH[@]:1}"; do
    [ "$c" -ge 215 ] && [ "$c" -le 240 ] || return 1
  done
}
drawn=""
until [ $SECONDS -ge $deadline ]; do
  import -window root "$work/screen.png"
  header=$(convert "$work/screen.png" -format "%[pixel:p{640,35}]" info:)
  sidebar=$(convert "$work/screen.png" -format "%[pixel:p{223,500}]" info:)
  colours=$(convert "$work/screen.png" -crop 1280x860+0+0 +repage -format "%k" info:)
  if light_grey "$header" && light_grey "$sidebar" && [ "$colours" -ge 16 ]; then
    drawn=yes
    break
  fi
  sleep 0.2
done
[ -n "${QM_SMOKE_SCREENSHOT:-}" ] && cp "$work/screen.png" "$QM_SMOKE_SCREENSHOT"
[ -n "$drawn" ] || fail "the window did not draw the front end (header $header, sidebar $sidebar, $colours colours)"

"$closer" Quillmetric || fail "no window titled Quillmetric"
set +e
wait "$pid"
status=$?
set -e
pid=""
[ "$status" -eq 0 ] || fail "exit code $status after closing the window"
grep -q "the main window was closed" "$log" || fail "the close was not logged"

# ---- a database from a newer version ----------------------------------------------------
fresh_home "$work/newer"
mkdir -p "$XDG_DATA_HOME/com.quillmetric.app"
"$make_database" "$XDG_DATA_HOME/com.quillmetric.app/quillmetric.db" 8
set +e
timeout "$wait_secs" "$program" >"$work/newer.out" 2>"$work/newer.err"
status=$?
set -e
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "a newer database did not end start-up (exit $status)"
expected="Quillmetric could not start: This copy of Quillmetric is older than the data it saved. Update Quillmetric to the latest version, then open it again."
[ "$(cat "$work/newer.err")" = "$expected" ] || fail "unexpected standard error: $(cat "$work/newer.err")"

echo "smoke: the program drew its front end, closed cleanly and refused a newer database"
