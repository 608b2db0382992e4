#!/bin/bash
# A runtime folder that WebKit's sandbox cannot use (missing, a file, another
# user's) must not end the client: it starts without the sandbox, says so in
# one line, and its page runs. With the sandbox on there, bubblewrap fails on
# the folders WebKit binds from it and WebKit ends the whole client.
set -u

source "$(dirname "$0")/hooked.bash"
export QM_TEST_HOOK_SOCKET="$ROOT/hook.sock"

page_runs() { [ "$(js main "document.readyState === 'complete' && typeof window.__QM_SHELL__ === 'object'" 2>/dev/null)" = "true" ]; }
hook_up_or_ended() { hook_up || ended "$CLIENT"; }

touch "$ROOT/a-file"
cases=("missing:$ROOT/no-such-run" "a file:$ROOT/a-file")
if [ "$(id -u)" -eq 0 ]; then
  mkdir -m 700 "$ROOT/other-run"
  chown 65534:65534 "$ROOT/other-run"
  cases+=("another user's:$ROOT/other-run")
else
  echo "note: not root, so no folder of another user is made"
fi

for c in "${cases[@]}"; do
  what="${c%%:*}"
  rm -f "$QM_TEST_HOOK_SOCKET"
  XDG_RUNTIME_DIR="${c#*:}" start_client
  wait_for 300 hook_up_or_ended || fail "$what: the test hook did not answer"
  ended "$CLIENT" && fail "$what: the client ended at start-up"
  wait_for 300 page_runs || fail "$what: the page in window main does not run"
  ended "$CLIENT" && fail "$what: the client ended"
  lines=$(grep -c "^shell: web content runs without a sandbox here: " "$ROOT/client.err")
  [ "$lines" -eq 1 ] || fail "$what: expected one line saying the sandbox is off, found $lines"
  echo "$what: $(grep "without a sandbox" "$ROOT/client.err")"
  kill -TERM "$CLIENT"
  expect_client_ends_with_0
done
echo "PASS"
