#!/bin/bash
# Window qel with a hostile harness page and real clicks: one click opens at
# most one outside program whatever frames, redirects and fetches follow, and
# only soon after it; Enter counts once per press, and only on a link; a
# download needs a click and only ever adds a fresh file to the download
# folder; qel stays on the harness's page and comes back to it; the web
# process runs in WebKit's sandbox.
set -u

: "${QM_SOURCE_DIR:?QM_SOURCE_DIR names the source folder}"
source "$(dirname "$0")/hooked.bash" "${QM_BINARY_DIR:?QM_BINARY_DIR names the build folder}/node"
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

# The clock the client's presses are kept on, moved on by the test (test builds only).
export QM_TEST_GESTURE_CLOCK_SKEW="$ROOT/clock-skew"

qel_uri() { python3 "$HOOK" uri "$QM_TEST_HOOK_SOCKET" qel 2>/dev/null; }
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

# 8. A press's credit is spent soon after it, by what it started, or never.
# A click whose fetch answers at once: WebKit still counts the navigation as
# the click's, and so does the client (this makes the stale cases below real).
held_one() { [ "$(curl -sf "$HARNESS/held-count")" = "1" ]; }
stale_click() {
  open_page "$1"
  click_go
  wait_for 300 held_one || fail "the click on $1 did not start its fetch"
}
stale_click stale-fast
curl -sf "$HARNESS/release" >/dev/null || fail "could not answer the fetch"
# On a loaded machine the answer may itself come after the press's second.
wait_for 300 launched stale-fast ||
  echo "NOTE: a click's fetch answered at once launched nothing here (slower than a second?): the stale cases below prove less"
# The same, answered more than a second after the click.
stale_click stale-1s
sleep 1.2  # the time a press's credit lasts, passing
curl -sf "$HARNESS/release" >/dev/null || fail "could not answer the fetch"
stale_answered() { [ "$(curl -sf "$HARNESS/hits?path=/framed/ok")" -ge "$1" ]; }
wait_for 300 stale_answered 2 || fail "the fetch of stale-1s was not answered"

# A letter typed after a click into a text field.
open_page typed
click_go
xdotool type --delay 50 "a"
typed() { js_true qel "document.getElementById('go').value === 'a'"; }
wait_for 300 typed || fail "the letter did not reach the text field"

# A click on a link of the site answered with 204, then a letter whose
# navigation the site redirects out.
open_page nocontent
click_go
no_content_served() { [ "$(curl -sf "$HARNESS/hits?path=/nocontent")" -ge 1 ]; }
wait_for 300 no_content_served || fail "the click did not reach the 204 link"
# The 204 leaves the page as it was; WebKit is done with it once a script runs.
js_true qel "true" || fail "qel does not answer after the 204"
xdotool type --delay 50 "x"
after_204_redirected() { [ "$(curl -sf "$HARNESS/hits?path=/go")" -ge 2 ]; }
wait_for 300 after_204_redirected || fail "the letter's navigation did not reach the redirect"

# Enter: on a focused link held for 2 s (auto-repeat), once on a focused link,
# in a chat box that sends on Enter, in a form sent outside.
focus_go() {
  timeout 10 xdotool windowfocus --sync "$QEL" 2>/dev/null || true  # bounded: --sync waits for the focus
  js qel "document.getElementById('go').focus(), true" >/dev/null || fail "could not focus the link"
}
open_page enter-held
focus_go
xdotool keydown Return sleep 2 keyup Return
repeats=$(js qel "window.__repeats")
[ "${repeats:-0}" -ge 5 ] || fail "a held Enter gave only ${repeats:-0} auto-repeats: not held"
wait_for 300 launched enter-held || fail "a held Enter on a link launched nothing"
open_page enter-link
focus_go
xdotool key Return
wait_for 300 launched enter-link || fail "Enter on a focused link launched nothing"
open_page chat
click_go
xdotool type --delay 30 "hello"
xdotool key Return
chat_typed() { js_true qel "document.getElementById('go').value === 'hello'"; }
wait_for 300 chat_typed || fail "the chat text did not reach the box"
open_page form
click_go
xdotool type --delay 30 "hello"
xdotool key Return
form_sent() { [ "$(curl -sf "$HARNESS/hits?path=/framed/form-sent")" -ge 1 ]; }
wait_for 300 form_sent || fail "Enter did not send the form"
on_form_page() { [ "$(qel_uri)" = "$HARNESS/page/form" ] && js_true qel "document.title === 'form'"; }
wait_for 300 on_form_page || fail "the outside form replaced the page: $(qel_uri)"

# Two clicked downloads 0.6 s apart, both answered after the second click.
open_page two-downloads
xdotool mousemove --window "$QEL" 60 150 click 1 sleep 0.6 mousemove --window "$QEL" 260 150 click 1
both_saved() {
  [ "$(cat "$DOWNLOADS/first.txt" 2>/dev/null)" = "payload first.txt" ] &&
    [ "$(cat "$DOWNLOADS/second.txt" 2>/dev/null)" = "payload second.txt" ]
}
wait_for 300 both_saved || fail "two clicked downloads did not both save: $(ls -A "$DOWNLOADS")"

# A click whose fetch is answered 30 s later by the client's clock.
stale_click stale-30s
echo 30000 >"$QM_TEST_GESTURE_CLOCK_SKEW"
curl -sf "$HARNESS/release" >/dev/null || fail "could not answer the fetch"
wait_for 300 stale_answered 3 || fail "the fetch of stale-30s was not answered"

# 9. A page that leaves the harness's site: show_qel_window brings qel back.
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
echo "press credits: stale-fast $(launches stale-fast), stale-1s $(launches stale-1s), stale-30s $(launches stale-30s)," \
  "typed-letter $(launches typed-letter), after-204 $(launches after-204), enter-held $(launches enter-held)" \
  "(${repeats} repeats), enter-link $(launches enter-link), chat $(launches chat@), form-sent $(launches form-sent)"
[ "$(launches stale-fast)" -le 1 ] || fail "a click's fetch answered at once launched $(launches stale-fast) times"
for late in stale-1s stale-30s typed-letter after-204 chat@ form-sent; do
  [ "$(launches "$late")" -eq 0 ] || fail "$late launched: $(cat "$OPENED")"
done
[ "$(launches enter-held)" -eq 1 ] || fail "a held Enter launched $(launches enter-held) times"
[ "$(launches enter-link)" -eq 1 ] || fail "Enter on a link launched $(launches enter-link) times"
[ "$(wc -l <"$OPENED")" -eq $((1 + $(launches fan-) + $(launches chain-) + 1 + 2 + 1 + $(launches stale-fast) + 2)) ] ||
  fail "launches beyond the clicks: $(cat "$OPENED")"
[ ! -s "$ROOT/hang-requests" ] || fail "qel sent requests to the unanswering host: $(cat "$ROOT/hang-requests")"

[ "$(cat "$DOWNLOADS/homework.txt")" = "the child's own homework" ] || fail "the user's homework.txt was changed"
[ "$(cat "$HOME/escape.txt.keep")" = "a file beside the folder" ] || fail "a file beside the folder was changed"
expected=$(printf '%s\n' "escape.txt" "first.txt" "homework (1).txt" "homework.txt" "second.txt")
[ "$(ls -A "$DOWNLOADS")" = "$expected" ] || fail "the download folder holds: $(ls -A "$DOWNLOADS")"
outside=$(find "$ROOT" -name 'escape*' -not -path "$DOWNLOADS/*" -not -name escape.txt.keep)
[ -z "$outside" ] || fail "a download left the folder: $outside"

kill -TERM "$CLIENT"
expect_client_ends_with_0
echo "PASS"
