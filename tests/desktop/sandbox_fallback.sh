#!/bin/bash
# Where bubblewrap may not make its namespaces (here: the client started
# without CAP_SYS_ADMIN, as in a container without that right), the client
# starts without WebKit's sandbox, says so in one line, and its page runs;
# WebKit alone would end the whole client there.
set -u

source "$(dirname "$0")/hooked.bash"
export QM_TEST_HOOK_SOCKET="$XDG_RUNTIME_DIR/fallback-hook.sock"

DROP=(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin)
if ! "${DROP[@]}" true 2>/dev/null; then
  echo "SKIP: cannot drop CAP_SYS_ADMIN here (needs root): the fallback is not exercised"
  exit 0
fi
if "${DROP[@]}" /usr/bin/bwrap --unshare-pid --unshare-uts --unshare-ipc --unshare-net --ro-bind / / -- true 2>/dev/null; then
  echo "SKIP: bubblewrap makes its namespaces even without CAP_SYS_ADMIN here (user namespaces): no fallback to show"
  exit 0
fi

"${DROP[@]}" "$BIN" >"$ROOT/client.out" 2>"$ROOT/client.err" &
CLIENT=$!
STARTED+=("$CLIENT")
page_runs() { [ "$(js main "document.readyState === 'complete' && typeof window.__QM_SHELL__ === 'object'" 2>/dev/null)" = "true" ]; }
hook_up_or_ended() { hook_up || ended "$CLIENT"; }
wait_for 300 hook_up_or_ended || fail "the test hook did not answer"
ended "$CLIENT" && fail "the client ended at start-up"
wait_for 300 window_shown || fail "window \"$TITLE\" did not appear"
wait_for 300 page_runs || fail "the page in window main does not run"
ended "$CLIENT" && fail "the client ended"

lines=$(grep -c "^shell: web content runs without a sandbox here: " "$ROOT/client.err")
[ "$lines" -eq 1 ] || fail "expected one line saying the sandbox is off, found $lines"
echo "said: $(grep "without a sandbox" "$ROOT/client.err")"

kill -TERM "$CLIENT"
expect_client_ends_with_0
echo "PASS"
