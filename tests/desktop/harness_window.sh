#!/bin/bash
# Window qel with a hostile harness page and real clicks: one click opens at
# most one outside program whatever frames, redirects and fetches follow; a
# download needs a click and only ever adds a fresh file to the download
# folder; qel stays on the harness's page and comes back to it; the web
# process runs in WebKit's sandbox.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
: "${QM_BINARY_DIR:?QM_BINARY_DIR names the build folder}"
: "${QM_SOURCE_DIR:?QM_SOURCE_DIR names the source folder}"
export QM_CLIENT_BIN="$QM_BINARY_DIR/quillmoth-e2e"
HOOK="$(dirname "$0")/e2e_hook.py"
for f in "$QM_CLIENT_BIN" "$QM_BINARY_DIR/node"; do
  [ -x "$f" ] || { echo "FAIL: $f is missing (build quillmoth-e2e)"; exit 1; }
done
source "$(dirname "$0")/common.bash"
export QM_TEST_HOOK_SOCKET="$XDG_RUNTIME_DIR/qel-hook.sock"
OPENED="$ROOT/opened.txt"

# The runtime data: the hostile harness where the client looks for the real one.
DATA="$ROOT/qel-data"
mkdir -p "$DATA/apps/cli/src"
cp "$(dirname "$0")/hostile_harness.ts" "$DATA/apps/cli/src/bin.ts"
ln -s "$QM_SOURCE_DIR/tests/fixtures/harness/node_modules" "$DATA/node_modules"
cp "$QM_SOURCE_DIR/tests/fixtures/harness/package.json" "$DATA/package.json"
export QEL_DEV_BASE="$DATA" QUILLMOTH_AUTOSTART=1

# The outside host the clicks lead to: it accepts connections and never
# answers, noting every request that reaches it. Frames go to the harness
# under another name.
python3 -c "
import socket, sys, threading
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
def note(c):
    data = c.recv(1 << 16)
    if data:
        with open(sys.argv[1], 'a') as f: f.write(data.split(b'\\r\\n')[0].decode('latin1') + '\\n')
    threading.Event().wait()
while True:
    c, _ = s.accept()
    threading.Thread(target=note, args=(c,), daemon=True).start()
" "$ROOT/hang-requests" >"$ROOT/hang.port" &
STARTED+=($!)
hang_up() { [ -s "$ROOT/hang.port" ]; }
wait_for 100 hang_up || fail "the unanswering host did not start"
export QM_HOSTILE_OUTSIDE="http://127.0.0.1:$(cat "$ROOT/hang.port")"

PORT=$(python3 "$HOOK" free-port)
HARNESS="http://127.0.0.1:$PORT"
export QM_HOSTILE_FRAMES="http://localhost:$PORT"
mkdir -p "$XDG_CONFIG_HOME/com.tesk.qelclient"
cat >"$XDG_CONFIG_HOME/com.tesk.qelclient/config.json" <<JSON
{"token": "t-hostile", "server": "http://127.0.0.1:1/v1", "port": $PORT, "child_id": 7, "name": "小明"}
JSON

# The user's download folder, with a file of the user's in it.
DOWNLOADS="$HOME/Downloads"
mkdir -p "$DOWNLOADS"
echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
echo "the child's own homework" >"$DOWNLOADS/homework.txt"
echo "a file beside the folder" >"$HOME/escape.txt.keep"

js() { python3 "$HOOK" eval "$QM_TEST_HOOK_SOCKET" "$1" "$2"; }
js_true() { [ "$(js "$1" "$2" 2>/dev/null)" = "true" ]; }
qel_uri() { python3 "$HOOK" uri "$QM_TEST_HOOK_SOCKET" qel 2>/dev/null; }
hook_up() { [ -S "$QM_TEST_HOOK_SOCKET" ] && python3 "$HOOK" windows "$QM_TEST_HOOK_SOCKET" >/dev/null 2>&1; }
launches() { grep -c -- "$1" "$OPENED" 2>/dev/null || true; }
launched() { [ "$(launches "$1")" -ge 1 ]; }

start_client
wait_for 300 hook_up || fail "the test hook did not answer"
qel_id() { xdotool search --all --pid "$CLIENT" --onlyvisible --name "学习助手" 2>/dev/null | head -1; }
qel_shown() { [ -n "$(qel_id)" ]; }
wait_for 600 qel_shown || fail "window qel did not open on the hostile harness"
QEL=$(qel_id)

# Opens a scenario page in qel (a script navigation inside the site).
page_ready() { [ "$(qel_uri)" = "$HARNESS/page/$PAGE" ] && js_true qel "window.__ready === true"; }
open_page() {
  PAGE=$1
  js qel "location.href = '/page/$PAGE', true" >/dev/null || fail "could not open page $PAGE"
  wait_for 300 page_ready || fail "page $PAGE did not load in qel (it shows $(qel_uri))"
}
click_go() { xdotool mousemove --window "$QEL" 200 150 click 1; }

# The web process of qel runs in WebKit's sandbox (namespaces of its own).
if grep -q "web content runs without a sandbox here" "$ROOT/client.err"; then
  echo "NOTE: sandbox not checked, the machine cannot start it: $(grep "without a sandbox" "$ROOT/client.err")"
else
  web_processes() {
    local p
    for p in $(pgrep -f WebKitWebProcess); do
      [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == */WebKitWebProcess ]] || continue  # not bwrap around it
      local q=$p
      while [ "$q" -gt 1 ]; do
        [ "$q" = "$CLIENT" ] && { echo "$p"; break; }
        q=$(awk '/^PPid:/ {print $2}' "/proc/$q/status" 2>/dev/null || echo 1)
      done
    done
  }
  procs=$(web_processes)
  [ -n "$procs" ] || fail "no web process of the client"
  for p in $procs; do
    [ "$(readlink "/proc/$p/ns/pid")" != "$(readlink "/proc/$CLIENT/ns/pid")" ] ||
      fail "web process $p shares the client's process namespace: not sandboxed"
    [ "$(readlink "/proc/$p/ns/net")" != "$(readlink "/proc/$CLIENT/ns/net")" ] ||
      fail "web process $p shares the client's network namespace: not sandboxed"
  done
  echo "web processes in the sandbox: $procs"
fi

# 1. Frames held by the server across the click, released after it: one
# launch, the clicked link's.
open_page held
held_all() { [ "$(curl -sf "$HARNESS/held-count")" = "6" ]; }
wait_for 300 held_all || fail "the frames are not held: $(curl -sf "$HARNESS/held-count")"
click_go
wait_for 300 launched clicked-held || fail "the click on the link did not launch it; opened: $(cat "$OPENED" 2>/dev/null)"
curl -sf "$HARNESS/release" >/dev/null || fail "could not release the held frames"
frames_done() { js_true qel "window.__loaded >= 6"; }
wait_for 300 frames_done || fail "the released frames did not load"

# 2. Eight frames navigated out from the click's own handler.
open_page fanout
click_go
# All eight navigations are decided in the click's handler; at most one of
# them may have been launched instead of loaded.
fanned() { js_true qel "window.__fired === true && window.__loaded >= 7"; }
wait_for 300 fanned || fail "the fan-out frames did not finish: $(js qel "[window.__fired, window.__loaded, ...[...document.querySelectorAll('iframe')].map(f => { try { return f.contentWindow.location.href } catch (e) { return String(e) } })]"); opened: $(cat "$OPENED")"

# 3. A fetch chain after the click that navigates out at every step.
open_page chain
click_go
chained() { js_true qel "window.__chained === true"; }
wait_for 300 chained || fail "the fetch chain did not finish"

# 4. A link to the harness that the server redirects out.
open_page redirect
click_go
wait_for 300 launched /redirected || fail "the redirect of the click did not launch; opened: $(cat "$OPENED")"

# 5. A link to a host that never answers: launched, never loaded in qel.
open_page unanswering
click_go
wait_for 300 launched /unanswering || fail "the link to the unanswering host did not launch"
[ "$(qel_uri)" = "$HARNESS/page/unanswering" ] || fail "qel left the harness page for $(qel_uri)"
js_true qel "document.title === 'unanswering'" || fail "qel no longer shows the harness page"

# 6. A frame reloading beside the link does not eat the click.
open_page reloading
reloads() { [ "$(curl -sf "$HARNESS/hits?path=/tick")" -ge 5 ]; }
wait_for 300 reloads || fail "the frame does not reload"
click_go
wait_for 300 launched beside-reload || fail "the click beside the reloading frame did not launch"

# 7. Downloads: an attachment in a frame without a click saves nothing; a
# clicked one lands beside the user's file under a fresh name; a name that
# climbs out of the folder stays in it.
open_page attached
attachment_served() { [ "$(curl -sf "$HARNESS/hits?path=/attachment")" -ge 1 ]; }
wait_for 300 attachment_served || fail "the frame did not fetch its attachment"
open_page download
click_go
saved() { [ "$(cat "$DOWNLOADS/homework (1).txt" 2>/dev/null)" = "payload homework.txt" ]; }
wait_for 300 saved || fail "the clicked download was not saved as \"homework (1).txt\": $(ls -A "$DOWNLOADS")"
open_page escape
click_go
escaped_saved() { ls "$DOWNLOADS" | grep -q "escape"; }
wait_for 300 escaped_saved || fail "the download named ../../escape.txt was not saved in the folder: $(ls -A "$DOWNLOADS")"

# 8. A page that leaves the harness's site: show_qel_window brings qel back.
js qel "location.href = 'about:blank', true" >/dev/null || fail "could not leave the harness page"
on_blank() { [ "$(qel_uri)" = "about:blank" ]; }
wait_for 300 on_blank || fail "qel did not go to about:blank: $(qel_uri)"
js main "window.__QM_SHELL__.invoke('show_qel_window', {}), true" >/dev/null || fail "could not invoke show_qel_window"
home_again() { [ "$(qel_uri)" = "$HARNESS/" ] && js_true qel "document.title === 'harness'"; }
wait_for 300 home_again || fail "show_qel_window left qel on $(qel_uri)"

# A last click whose launch comes after every earlier one was decided.
open_page unanswering
click_go
last_one() { [ "$(launches /unanswering)" -ge 2 ]; }
wait_for 300 last_one || fail "the last click did not launch"

echo "launches: $(tr '\n' ' ' <"$OPENED")"
[ "$(launches clicked-held)" -eq 1 ] || fail "the held-frames click launched $(launches clicked-held) times"
[ "$(launches held-)" -eq 0 ] || fail "held frames launched: $(cat "$OPENED")"
[ "$(launches fan-)" -le 1 ] || fail "one click fanned out into $(launches fan-) launches"
[ "$(launches chain-)" -le 1 ] || fail "one click and a fetch chain gave $(launches chain-) launches"
[ "$(launches /redirected)" -eq 1 ] || fail "the redirect launched $(launches /redirected) times"
[ "$(launches beside-reload)" -eq 1 ] || fail "the click beside the reloading frame launched $(launches beside-reload) times"
[ "$(wc -l <"$OPENED")" -eq $((1 + $(launches fan-) + $(launches chain-) + 1 + 2 + 1)) ] ||
  fail "launches beyond the clicks: $(cat "$OPENED")"
[ ! -s "$ROOT/hang-requests" ] || fail "qel sent requests to the unanswering host: $(cat "$ROOT/hang-requests")"

[ "$(cat "$DOWNLOADS/homework.txt")" = "the child's own homework" ] || fail "the user's homework.txt was changed"
[ "$(cat "$HOME/escape.txt.keep")" = "a file beside the folder" ] || fail "a file beside the folder was changed"
expected=$(printf '%s\n' "escape.txt" "homework (1).txt" "homework.txt")
[ "$(ls -A "$DOWNLOADS")" = "$expected" ] || fail "the download folder holds: $(ls -A "$DOWNLOADS")"
outside=$(find "$ROOT" -name 'escape*' -not -path "$DOWNLOADS/*" -not -name escape.txt.keep)
[ -z "$outside" ] || fail "a download left the folder: $outside"

kill -TERM "$CLIENT"
expect_client_ends_with_0
echo "PASS"
