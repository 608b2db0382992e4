#!/bin/bash
# Launches that see other folders than the first one still find it: the first
# client starts with a runtime folder that does not exist yet, another program
# then makes it, and later launches with that folder, with none, or with one
# open to others each hand over and end with status 0, making no window.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
source "$(dirname "$0")/common.bash"

XDG_RUNTIME_DIR="$ROOT/late-run" start_client
wait_for 300 window_shown || fail "window \"$TITLE\" did not appear"
ended "$CLIENT" && fail "the client ended on its own"
[ -d "$ROOT/late-run" ] || mkdir -m 700 "$ROOT/late-run"
mkdir -m 777 "$ROOT/open-run"

# As launch_second, with the runtime folder the launch sees (none: unset).
launch_seeing() {
  made_windows=0
  if [ -n "$1" ]; then
    XDG_RUNTIME_DIR="$ROOT/$1" "$BIN" >"$ROOT/second.out" 2>"$ROOT/second.err" &
  else
    env -u XDG_RUNTIME_DIR "$BIN" >"$ROOT/second.out" 2>"$ROOT/second.err" &
  fi
  SECOND=$!
  STARTED+=("$SECOND")
}

for sight in "late-run" "" "open-run"; do
  what="the launch with ${sight:-no runtime folder}"
  launch_seeing "$sight"
  wait_for 100 second_ended_alone || fail "$what still runs after 10 s"
  wait "$SECOND"
  status=$?
  [ "$status" -eq 0 ] || fail "$what ended with status $status: $(cat "$ROOT/second.err")"
  [ "$made_windows" -eq 0 ] || fail "$what made a window of its own"
  grep -q . "$ROOT/second.err" && fail "$what said: $(cat "$ROOT/second.err")"
done
ended "$CLIENT" && fail "the first client ended after the later launches"

kill -TERM "$CLIENT"
expect_client_ends_with_0
echo "PASS"
