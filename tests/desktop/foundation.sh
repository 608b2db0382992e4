#!/bin/bash
# The real client on a display: window main opens on the embedded page, a
# second launch hands over and ends at once, SIGTERM ends the client with one
# exit line in the exit log.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
source "$(dirname "$0")/common.bash"

start_client
wait_for 300 window_shown || fail "window \"$TITLE\" did not appear"
ended "$CLIENT" && fail "the client ended on its own"

# A second launch hands over to the running client and ends with status 0
# before it makes a window of its own. It should take well under a second; the
# bound is wider because loading WebKit alone can take that long on a busy machine.
launch_second
wait_for 50 second_ended_alone || fail "the second launch still runs after 5 s"
echo "second launch ended after $(($(now_ms) - started_ms)) ms"
wait "$SECOND"
second_status=$?
[ "$second_status" -eq 0 ] || fail "the second launch ended with status $second_status: $(cat "$ROOT/second.err")"
window_shown || fail "window main is not shown after the second launch"
[ "$made_windows" -eq 0 ] || fail "the second launch made a window of its own"
ended "$CLIENT" && fail "the first client ended after the second launch"

wait_for 300 page_painted || fail "the page in window main did not paint"
SHOT="${QM_BINARY_DIR:-/tmp}/desktop_foundation.png"
import -window root "$SHOT" 2>/dev/null && echo "screenshot: $SHOT"

kill -TERM "$CLIENT"
expect_client_ends_with_0
[ -f "$EXIT_LOG" ] || fail "no exit log at $EXIT_LOG"
lines=$(exit_lines)
[ "$lines" -eq 1 ] || fail "expected one \"exit event: \" line in the exit log, found $lines"

echo "PASS"
