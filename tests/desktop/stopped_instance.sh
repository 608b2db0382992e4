#!/bin/bash
# A second launch while the running client is stopped (SIGSTOP) and cannot
# answer: it ends with status 0 and one line on standard error, without a
# window of its own; after SIGCONT the first client runs on.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
source "$(dirname "$0")/common.bash"

start_client
wait_for 300 window_shown || fail "window \"$TITLE\" did not appear"

kill -STOP "$CLIENT"
launch_second
# The second launch waits 5 s for an answer; the rest is start-up on a busy machine.
wait_for 150 second_ended_alone || { kill -CONT "$CLIENT"; fail "the second launch still runs after 15 s"; }
echo "second launch ended after $(($(now_ms) - started_ms)) ms"
wait "$SECOND"
second_status=$?
kill -CONT "$CLIENT"
[ "$second_status" -eq 0 ] || fail "the second launch ended with status $second_status: $(cat "$ROOT/second.err")"
[ "$made_windows" -eq 0 ] || fail "the second launch made a window of its own"
grep -qx "single instance: the running client did not answer" "$ROOT/second.err" ||
  fail "the second launch did not say why it ended: $(cat "$ROOT/second.err")"

ended "$CLIENT" && fail "the first client ended"
window_shown || fail "window main of the first client is not shown after SIGCONT"
kill -TERM "$CLIENT"
expect_client_ends_with_0

echo "PASS"
