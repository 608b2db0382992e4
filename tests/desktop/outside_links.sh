#!/bin/bash
# A page that leaves its site on its own (script navigations, no click) starts
# nothing; a click on an outside link hands it to xdg-open once.
set -u

source "$(dirname "$0")/hooked.bash"
export QM_TEST_HOOK_SOCKET="$XDG_RUNTIME_DIR/links-hook.sock"

page_started() { [ "$(js main "document.readyState === 'complete'" 2>/dev/null)" = "true" ]; }
OPENED="$ROOT/opened.txt"

start_client
wait_for 300 hook_up || fail "the test hook did not answer"
wait_for 300 window_shown || fail "window \"$TITLE\" did not appear"
wait_for 300 page_started || fail "the page in window main did not start"

# Ten navigations from timers, as an untrusted page would make them. Script
# run through the hook counts as a user gesture, and WebKit hands that on to
# timers of up to a second, so the navigations start from a longer timer.
js main "(() => {
  setTimeout(() => {
    for (let i = 0; i < 10; i++) setTimeout(() => { location.href = 'mailto:timer' + i + '@school.example'; }, i * 20);
    setTimeout(() => { window.__qmTimersDone = true; }, 400);
  }, 1100);
  return true;
})()" >/dev/null || fail "could not start the timer navigations"
timers_done() { [ "$(js main "!!window.__qmTimersDone" 2>/dev/null)" = "true" ]; }
wait_for 300 timers_done || fail "the timer navigations did not run"

# Then a real click on an outside link that covers the page.
js main "(() => {
  const a = document.createElement('a');
  a.href = 'mailto:clicked@school.example';
  a.id = 'qm-outside';
  a.style.cssText = 'position:fixed;inset:0;z-index:99999;display:block;background:transparent';
  document.body.appendChild(a);
  return true;
})()" >/dev/null || fail "could not add the link"
WID=$(client_windows "$CLIENT" --onlyvisible | head -1)
[ -n "$WID" ] || fail "no visible window to click"
xdotool mousemove --window "$WID" 60 60 click 1
clicked() { grep -q 'clicked@school.example' "$OPENED" 2>/dev/null; }
wait_for 300 clicked || fail "the clicked link did not reach xdg-open; opened: $(cat "$OPENED" 2>/dev/null)"
[ "$(cat "$OPENED")" = "mailto:clicked@school.example" ] || fail "xdg-open got more than the click: $(cat "$OPENED")"
# The client is a child subreaper (for the harness keeper): xdg-open must not
# be left to it as a zombie.
zombies() { ps -o stat= --ppid "$CLIENT" | grep -c '^Z'; }
no_zombies() { [ "$(zombies)" -eq 0 ]; }
wait_for 100 no_zombies || fail "the client holds $(zombies) zombie children after opening a link: $(ps -o pid,stat,etimes,args --ppid "$CLIENT")"

kill -TERM "$CLIENT"
expect_client_ends_with_0
echo "PASS"
