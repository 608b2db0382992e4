# Shared by the desktop tests (sourced): a private home for the client, a
# stand-in xdg-open, bounded waits, failure reports and clean-up of whatever
# the test started.

BIN="${QM_CLIENT_BIN:?QM_CLIENT_BIN names the client}"
TITLE="Quillmoth 客户端"

ROOT="$(mktemp -d)"
mkdir -p "$ROOT"/{home,config,data,state,cache,tmp,bin}
mkdir -m 700 "$ROOT/run"
export HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" XDG_DATA_HOME="$ROOT/data" XDG_STATE_HOME="$ROOT/state"
export XDG_CACHE_HOME="$ROOT/cache" XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp"
unset QUILLMOTH_AUTOSTART
# Links the page opens must not reach a real browser.
printf '#!/bin/sh\necho "$*" >> "%s/opened.txt"\n' "$ROOT" > "$ROOT/bin/xdg-open"
chmod +x "$ROOT/bin/xdg-open"
export PATH="$ROOT/bin:$PATH"
# WebKit's DMA-BUF renderer paints nothing on Xvfb; the shared-memory path does.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# No accessibility bridge: the bus it starts for this test's runtime folder can
# outlive the test holding its output open, and ctest then waits for it.
export NO_AT_BRIDGE=1
EXIT_LOG="$TMPDIR/quillmoth-exit-debug.log"

# Processes to end on the way out, whatever happened.
STARTED=()
cleanup() {
  local p
  for p in "${STARTED[@]}"; do
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$ROOT"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- client stderr"
  cat "$ROOT/client.err" 2>/dev/null
  echo "--- exit log"
  cat "$EXIT_LOG" 2>/dev/null
  exit 1
}

# Polls a command every 50 ms until it succeeds or the bound (in tenths of a
# second, by the clock) passes.
now_ms() { date +%s%3N; }
wait_for() {
  local deadline=$(($(now_ms) + $1 * 100))
  shift
  while :; do
    "$@" && return 0
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
ended() { ! kill -0 "$1" 2>/dev/null; }
# Windows of the client this test started (other tests may share the display).
client_windows() { xdotool search --all --pid "$1" "${@:2}" --name "$TITLE" 2>/dev/null; }
window_shown() { [ -n "$(client_windows "$CLIENT" --onlyvisible)" ]; }

# The page has painted once a point near the window's lower left shows its dark
# background instead of the light empty window.
page_painted() {
  local id X Y WIDTH HEIGHT SCREEN WINDOW rgb
  id=$(client_windows "$CLIENT" --onlyvisible | head -1)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  rgb=$(import -window root -crop "1x1+$((X + 8))+$((Y + HEIGHT - 8))" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-Fa-f]\{6\}' | head -1)
  [ -n "$rgb" ] && [ $((16#${rgb:1:2})) -lt 64 ] && [ $((16#${rgb:3:2})) -lt 64 ]
}

# Starts the client in the background; its pid lands in CLIENT.
start_client() {
  "$BIN" "$@" >"$ROOT/client.out" 2>"$ROOT/client.err" &
  CLIENT=$!
  STARTED+=("$CLIENT")
}

# Waits (bounded) for the client to end and checks its status is 0.
expect_client_ends_with_0() {
  wait_for 100 ended "$CLIENT" || fail "the client did not end within 10 s"
  wait "$CLIENT"
  local status=$?
  [ "$status" -eq 0 ] || fail "the client ended with status $status"
}

# A second launch of the client in the background: SECOND is its pid, and
# second_ended_alone (a wait_for condition) notes in made_windows whether it
# ever showed a window of its own.
launch_second() {
  made_windows=0
  started_ms=$(now_ms)
  "$BIN" >"$ROOT/second.out" 2>"$ROOT/second.err" &
  SECOND=$!
  STARTED+=("$SECOND")
}
second_ended_alone() {
  [ -n "$(xdotool search --pid "$SECOND" 2>/dev/null)" ] && made_windows=1
  ended "$SECOND"
}

exit_lines() { grep -c "exit event: " "$EXIT_LOG" 2>/dev/null || true; }
