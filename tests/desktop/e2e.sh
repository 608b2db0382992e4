#!/bin/bash
# The whole road on the real desktop with the test build of the client and the
# local stand-ins of the services: install from the package host, the roster
# and a PIN, the harness through node in window qel, finishing the class from
# window main, a second sign-in, and closing window qel ending everything.
set -u

: "${QM_SOURCE_DIR:?QM_SOURCE_DIR names the source folder}"
STANDINS_BIN="${QM_BINARY_DIR:?QM_BINARY_DIR names the build folder}/tests/quillmoth-standins"
source "$(dirname "$0")/hooked.bash" "$STANDINS_BIN" "$QM_BINARY_DIR/node"

SHOTS="$QM_BINARY_DIR/e2e-screens"
mkdir -p "$SHOTS"
rm -f "$SHOTS"/*.png
T0=$(date +%s%3N)
shot() {
  import -window root "$SHOTS/$1.png" 2>/dev/null && echo "screenshot: $SHOTS/$1.png ($((($(date +%s%3N) - T0) / 1000)) s)"
}

# Whatever is still running on the way out ends with the test's own processes.
descendants() {
  local p
  for p in $(pgrep -P "$1" 2>/dev/null); do
    echo "$p"
    descendants "$p"
  done
}
gone() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# The stand-ins on a free port, serving the stand-in harness as the package.
"$STANDINS_BIN" --harness-dir "$QM_SOURCE_DIR/tests/fixtures/harness" --port 0 >"$ROOT/standins.out" 2>"$ROOT/standins.err" &
STANDINS=$!
STARTED+=("$STANDINS")
standins_ready() { grep -q '^READY [0-9]' "$ROOT/standins.out"; }
wait_for 300 standins_ready || fail "the stand-ins did not start: $(cat "$ROOT/standins.err")"
BASE="http://127.0.0.1:$(sed -n 's/^READY //p' "$ROOT/standins.out")"
export QM_TEST_ACCOUNT_BASE="$BASE" QM_TEST_RELAY_BASE="$BASE/v1" QM_TEST_DOWNLOAD_HOST="$BASE"
export QM_TEST_HOOK_SOCKET="$XDG_RUNTIME_DIR/e2e-hook.sock"
export QM_TEST_WATCH_INTERVAL_MS=500

HARNESS_PORT=$(python3 "$HOOK" free-port)
CONFIG="$XDG_CONFIG_HOME/com.tesk.qelclient/config.json"
mkdir -p "$(dirname "$CONFIG")"
cat >"$CONFIG" <<JSON
{
  "token": "",
  "server": "$BASE/v1",
  "port": $HARNESS_PORT,
  "child_id": null,
  "name": null
}
JSON
HOME_DIR="$XDG_DATA_HOME/com.tesk.qelclient/qel-home"

shown_in() { js_true "$1" "!document.getElementById('$2').classList.contains('hidden')"; }
click() { js "$1" "document.getElementById('$2').click(), true" >/dev/null || fail "could not click #$2 in $1"; }
window_field() {  # LABEL FIELD
  python3 "$HOOK" windows "$QM_TEST_HOOK_SOCKET" 2>/dev/null |
    python3 -c "import json,sys; w=[x for x in json.load(sys.stdin) if x['label']=='$1']; print(w[0]['$2'] if w else '')"
}
visible() { [ "$(window_field "$1" visible)" = "True" ]; }
hidden() { [ "$(window_field "$1" visible)" = "False" ]; }
page_started() { js_true main "document.readyState === 'complete' && typeof window.__QM_SHELL__ === 'object'"; }

# 1. First run without the runtime data: the install view.
start_client
wait_for 300 hook_up || fail "the test hook did not answer"
[ "$(stat -c %a "$QM_TEST_HOOK_SOCKET")" = "600" ] || fail "the hook socket is not mode 0600"
wait_for 300 visible main || fail "window main did not show"
wait_for 300 page_started || fail "the page in window main did not start"
wait_for 300 shown_in main install-view || fail "the install view did not show"
shown_in main setup-view && fail "the sign-in view shows before the install"
shot 01-install

# 2. The download: progress lands on the page (kept across the reload), then
# the page reloads into the sign-in view.
js main "(() => {
  const seen = [];
  const note = () => {
    seen.push([document.getElementById('install-dl-bar').style.width, document.getElementById('install-dl-hint').textContent]);
    sessionStorage.setItem('e2e-progress', JSON.stringify(seen));
  };
  new MutationObserver(note).observe(document.getElementById('install-view'), {attributes: true, childList: true, subtree: true, characterData: true});
  sessionStorage.removeItem('e2e-progress');
  return true;
})()" >/dev/null || fail "could not watch the install view"
click main install-dl-btn
reloaded_to_signin() { shown_in main setup-view && ! shown_in main install-view; }
wait_for 1200 reloaded_to_signin || { shot 02-install-failed; fail "the page did not reload into the sign-in view: $(js main "document.getElementById('install-dl-hint').textContent")"; }
progress=$(js main "JSON.parse(sessionStorage.getItem('e2e-progress') || '[]')")
echo "progress seen: $progress"
python3 -c "
import json, sys
seen = json.loads(sys.argv[1])
widths = [float(w.rstrip('%')) for w, _ in seen if w.endswith('%')]
hints = [h for _, h in seen]
assert any(w > 0 for w in widths), 'no progress on the bar'
assert '100%' in [w for w, _ in seen], 'the bar never reached 100%'
assert '安装完成,正在启动…' in hints, 'no done hint'
" "$progress" || fail "the download showed no progress on the page"

# 3. The roster from the stand-in service, a kid picked, the PIN typed.
roster_shown() { js_true main "[...document.querySelectorAll('#kids-grid .kid-btn')].some(b => b.textContent === '小明')"; }
wait_for 300 roster_shown || fail "the roster did not show 小明"
classes=$(js main "[...document.getElementById('class-select').options].map(o => o.value)")
[[ "$classes" == *彩虹班* && "$classes" == *星星班* ]] || fail "the class list is $classes"
shot 02-signin

desk="$HOME_DIR/workspace/My Game"
sign_in() {
  js main "[...document.querySelectorAll('#kids-grid .kid-btn')].find(b => b.textContent === '小明').click(), true" >/dev/null ||
    fail "could not pick 小明"
  wait_for 50 shown_in main pin-row || fail "the PIN row did not show"
  js main "(() => { const i = document.getElementById('pin-input'); i.value = '1234';
    i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()" >/dev/null || fail "could not type the PIN"
  click main pin-btn
  qel_up() { visible qel && hidden main; }
  wait_for 600 qel_up || { shot "$1-failed"; fail "window qel did not open with main hidden: $(js main "document.getElementById('pin-err').textContent")"; }
  local uri
  uri_is_harness() { uri=$(python3 "$HOOK" uri "$QM_TEST_HOOK_SOCKET" qel 2>/dev/null); [ "$uri" = "http://127.0.0.1:$HARNESS_PORT/" ]; }
  wait_for 300 uri_is_harness || fail "window qel shows $uri, not the harness on port $HARNESS_PORT"
  qel_loaded() { js_true qel "document.readyState === 'complete' && location.port === '$HARNESS_PORT'"; }
  wait_for 300 qel_loaded || fail "the harness page did not load"
  [ "$(js qel "typeof window.__QM_SHELL__")" = '"undefined"' ] || fail "the harness page has the shell bridge"
  credits_in_title() { [[ "$(window_field qel title)" == "Quillmoth 学习助手 · 小明 · 积分 300" ]]; }
  wait_for 300 credits_in_title || fail "the title of qel is \"$(window_field qel title)\""
  # The harness: node run for the client by its keeper (a child of the client), directly or below the
  # keeper's init of a PID namespace, and all below it.
  harness_runs() {
    HARNESS_PIDS=""
    local p k i
    for p in $(for k in $(pgrep -P "$CLIENT"); do pgrep -P "$k"; for i in $(pgrep -P "$k"); do pgrep -P "$i"; done; done); do
      [ "$(readlink -f "/proc/$p/exe")" = "$(readlink -f "$QM_BINARY_DIR/node")" ] || continue
      tr '\0' ' ' <"/proc/$p/cmdline" | grep -q "^$QM_BINARY_DIR/node " || continue
      HARNESS_PIDS+="$p $(descendants "$p" | tr '\n' ' ')"
    done
    [ -n "$HARNESS_PIDS" ]
  }
  wait_for 100 harness_runs || fail "no harness run through the node beside the client"
  for p in $HARNESS_PIDS; do STARTED+=("$p"); done
  echo "harness processes: $HARNESS_PIDS"
  shot "$1"
}
sign_in 03-qel

# 4. Finishing the class: a work on the desk, window main back through a
# second launch, the finish dialog confirmed.
mkdir -p "$desk"
echo "<h1>hi</h1>" >"$desk/index.html"
"$QM_CLIENT_BIN" >"$ROOT/second.out" 2>"$ROOT/second.err" &
SECOND=$!
STARTED+=("$SECOND")
wait_for 100 ended "$SECOND" || fail "the second launch did not end"
wait_for 100 visible main || fail "window main did not come back after the second launch"
wait_for 100 shown_in main blk-ready || fail "window main does not show the ready block"
shot 04-main-ready
harness_runs && for p in $HARNESS_PIDS; do STARTED+=("$p"); done  # with what it has started since
click main finish-btn
wait_for 50 shown_in main confirm-modal || fail "the finish dialog did not open"
shot 05-finish-dialog
click main confirm-ok
finished() { shown_in main setup-view && ! shown_in main splash-view; }
wait_for 600 finished || { shot 06-finish-failed; fail "the finish did not return to the sign-in view: $(js main "document.getElementById('toast').textContent")"; }
toast=$(js main "document.getElementById('toast').textContent")
[ "$toast" = '"宝贝已进百宝箱,收工完成!"' ] || fail "the finish toast is $toast"
shot 06-finished
[ -f "$HOME_DIR/archived/101/workspace/My Game/index.html" ] || fail "the desk was not archived under the child id"
[ ! -e "$desk" ] || fail "the desk still holds the work after the archive"
python3 -c "
import json, sys
c = json.load(open(sys.argv[1]))
assert not c.get('token'), 'token left: %r' % c.get('token')
assert c.get('child_id') is None, c
" "$CONFIG" || fail "config.json still holds the sign-in: $(cat "$CONFIG")"
hidden qel || fail "window qel still shows after the finish"
harness_ended() { for p in $HARNESS_PIDS; do gone "$p" || return 1; done; }
wait_for 100 harness_ended || fail "the harness still runs after the finish: $HARNESS_PIDS"
# The upload reached the account service: the child's works there hold the desk.
curl -sS -X POST -H 'Content-Type: application/json' -d '{"child_id":101,"pin":"1234","machine_id":"e2e-check"}' \
  -o "$ROOT/check-login.json" -w '%{http_code}' "$BASE/api/v1/pin-login" >"$ROOT/check-login.status" 2>&1
token=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['token'])" "$ROOT/check-login.json" 2>/dev/null) ||
  fail "the check login failed: $(cat "$ROOT/check-login.status" "$ROOT/check-login.json" 2>/dev/null); stand-ins $(ended "$STANDINS" && echo ended || echo running)"
curl -sf -H "Authorization: Bearer $token" "$BASE/api/v1/works/download" -o "$ROOT/works.zip" || fail "no works at the stand-in"
python3 -c "
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert any(n.endswith('My Game/index.html') for n in names), names
" "$ROOT/works.zip" || fail "the uploaded works lack the desk's work"

# 5. Signing in again, then closing window qel ends the client with 0 and the harness with it.
sign_in 07-qel-again
qel_xid=$(xdotool search --all --pid "$CLIENT" --onlyvisible --name "学习助手" 2>/dev/null | head -1)
[ -n "$qel_xid" ] || fail "no X window for qel"
harness_runs && for p in $HARNESS_PIDS; do STARTED+=("$p"); done
python3 "$HOOK" close "$qel_xid" || fail "could not ask window qel to close"
expect_client_ends_with_0
wait_for 100 harness_ended || fail "harness processes left after the client ended: $HARNESS_PIDS"
shot 08-closed

echo "PASS"
