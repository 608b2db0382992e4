#!/bin/bash
# A runtime folder that WebKit's sandbox cannot use (missing, a file, another
# user's) must not end the client: it starts without the sandbox, says so in
# one line, and its page runs. With the sandbox on there, bubblewrap fails on
# the folders WebKit binds from it and WebKit ends the whole client.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
: "${QM_BINARY_DIR:?QM_BINARY_DIR names the build folder}"
export QM_CLIENT_BIN="$QM_BINARY_DIR/quillmoth-e2e"
HOOK="$(dirname "$0")/e2e_hook.py"
[ -x "$QM_CLIENT_BIN" ] || { echo "FAIL: $QM_CLIENT_BIN is missing (build quillmoth-e2e)"; exit 1; }
source "$(dirname "$0")/common.bash"
export QM_TEST_HOOK_SOCKET="$ROOT/hook.sock"

js() { python3 "$HOOK" eval "$QM_TEST_HOOK_SOCKET" "$1" "$2"; }
hook_up() { [ -S "$QM_TEST_HOOK_SOCKET" ] && python3 "$HOOK" windows "$QM_TEST_HOOK_SOCKET" >/dev/null 2>&1; }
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
