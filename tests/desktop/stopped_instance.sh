#!/bin/bash
# Later launches while the running client is stopped (SIGSTOP) and cannot
# answer: each of 20, started together, ends with status 0 and one line on
# standard error, without a window of its own, although the stopped client's
# queue of launches is full after the first few; after SIGCONT the first
# client runs on.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
source "$(dirname "$0")/common.bash"

LAUNCHES=20

start_client
wait_for 300 window_shown || fail "window \"$TITLE\" did not appear"

kill -STOP "$CLIENT"
started_ms=$(now_ms)
LATER=()
for i in $(seq 1 $LAUNCHES); do
  "$BIN" >"$ROOT/later$i.out" 2>"$ROOT/later$i.err" &
  LATER+=($!)
  STARTED+=($!)
done
made_windows=0
all_ended_alone() {
  local p
  for p in "${LATER[@]}"; do
    [ -n "$(xdotool search --pid "$p" 2>/dev/null)" ] && made_windows=1
  done
  for p in "${LATER[@]}"; do
    ended "$p" || return 1
  done
}
# Each launch waits at most 5 s for an answer; the rest is start-up of 20
# programs at once on a busy machine.
wait_for 200 all_ended_alone || { kill -CONT "$CLIENT"; fail "a later launch still runs after 20 s"; }
echo "$LAUNCHES later launches ended after $(($(now_ms) - started_ms)) ms"
statuses=()
for p in "${LATER[@]}"; do
  wait "$p"
  statuses+=($?)
done
kill -CONT "$CLIENT"
for i in $(seq 1 $LAUNCHES); do
  [ "${statuses[$((i - 1))]}" -eq 0 ] || fail "launch $i ended with status ${statuses[$((i - 1))]}: $(cat "$ROOT/later$i.err")"
  grep -qx "single instance: the running client did not answer" "$ROOT/later$i.err" ||
    fail "launch $i did not say why it ended: $(cat "$ROOT/later$i.err")"
done
[ "$made_windows" -eq 0 ] || fail "a later launch made a window of its own"

ended "$CLIENT" && fail "the first client ended"
window_shown || fail "window main of the first client is not shown after SIGCONT"
kill -TERM "$CLIENT"
expect_client_ends_with_0

echo "PASS"
