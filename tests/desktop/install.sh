#!/bin/bash
# The installed layout: the client and a copy of node in libexec, a launcher,
# the desktop entry and the hicolor icons; the installed client starts from
# there and ends on SIGTERM with status 0.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
source "$(dirname "$0")/common.bash"

PREFIX="$ROOT/prefix"
cmake --install "${QM_BINARY_DIR:?}" --prefix "$PREFIX" >"$ROOT/install.log" 2>&1 || { cat "$ROOT/install.log"; fail "cmake --install failed"; }

[ -x "$PREFIX/libexec/quillmoth/quillmoth" ] || fail "no client in libexec/quillmoth"
[ -f "$PREFIX/libexec/quillmoth/node" ] && [ ! -L "$PREFIX/libexec/quillmoth/node" ] || fail "node is not a copy beside the client"
"$PREFIX/libexec/quillmoth/node" -e 'process.exit(0)' || fail "the installed node does not run"
grep -q '^Exec=quillmoth$' "$PREFIX/share/applications/com.tesk.qelclient.desktop" || fail "no desktop entry"
for size in 16 24 32 48 64 128 256 512; do
  [ -s "$PREFIX/share/icons/hicolor/${size}x${size}/apps/com.tesk.qelclient.png" ] || fail "no ${size}px icon"
done

BIN="$PREFIX/bin/quillmoth"
start_client
wait_for 300 window_shown || fail "the installed client showed no window \"$TITLE\""
kill -TERM "$CLIENT"
expect_client_ends_with_0
[ "$(exit_lines)" -eq 1 ] || fail "expected one exit line, got $(exit_lines)"
echo "PASS: installed under $PREFIX and ran from there"
