# Shared by the desktop tests that drive the client's test build through its
# test hook (sourced, with the further builds the test needs as arguments):
# skips without a display, checks the builds, then the shared set-up of
# common.bash and the hook's helpers. The test names QM_TEST_HOOK_SOCKET.

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
: "${QM_BINARY_DIR:?QM_BINARY_DIR names the build folder}"
export QM_CLIENT_BIN="$QM_BINARY_DIR/quillmoth-e2e"
HOOK="$(dirname "${BASH_SOURCE[0]}")/e2e_hook.py"
for f in "$QM_CLIENT_BIN" "$@"; do
  [ -x "$f" ] || { echo "FAIL: $f is missing (build quillmoth-e2e and quillmoth-standins)"; exit 1; }
done
source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

# Page access through the hook: js WINDOW SCRIPT prints the result as JSON.
js() { python3 "$HOOK" eval "$QM_TEST_HOOK_SOCKET" "$1" "$2"; }
js_true() { [ "$(js "$1" "$2" 2>/dev/null)" = "true" ]; }
hook_up() { [ -S "$QM_TEST_HOOK_SOCKET" ] && python3 "$HOOK" windows "$QM_TEST_HOOK_SOCKET" >/dev/null 2>&1; }
