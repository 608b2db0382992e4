#!/bin/bash
# The tray of the real client through a StatusNotifier host: the icon and the
# eight menu items reach the host, and its "退出" item ends the client with
# status 0 through one exit request with code 0.
set -u

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY"
  exit 0
fi
if ! /usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null; then
  echo "SKIP: python3-gi is not installed"
  exit 0
fi
# A bus of its own, so the stand-in host serves this test's client only.
if [ -z "${QM_TRAY_OWN_BUS:-}" ]; then
  exec dbus-run-session -- env QM_TRAY_OWN_BUS=1 bash "$0" "$@"
fi
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/common.bash"

WATCHER_OUT="$ROOT/watcher.out"
/usr/bin/python3 "$HERE/status_notifier_watcher.py" "退出" >"$WATCHER_OUT" 2>&1 &
STARTED+=("$!")
watcher_says() { grep -q "^$1" "$WATCHER_OUT"; }
wait_for 100 watcher_says READY || fail "the stand-in host did not start: $(cat "$WATCHER_OUT")"

start_client
wait_for 300 watcher_says CLICKED || fail "the tray menu did not reach the host: $(cat "$WATCHER_OUT")"
expect_client_ends_with_0

expected=$(printf '%s\n' \
  "enabled	打开主界面" \
  "disabled	积分余额:查询中…" \
  "enabled	把宝贝放进百宝箱" \
  "enabled	发布作品" \
  "enabled	重启 QEL" \
  "enabled	收工(保存并退出登录)" \
  "enabled	切换孩子 · 输入激活码" \
  "enabled	退出")
actual=$(sed -n 's/^ITEM //p' "$WATCHER_OUT")
# The credit watcher may already have replaced the balance text.
actual=$(printf '%s\n' "$actual" | sed 's/^disabled	积分余额:.*/disabled	积分余额:查询中…/')
[ "$actual" = "$expected" ] || fail "tray menu differs:
$actual"

icon=$(sed -n 's/^ICON //p' "$WATCHER_OUT")
[ -f "$XDG_RUNTIME_DIR/$icon.png" ] || fail "tray icon \"$icon\" has no image in $XDG_RUNTIME_DIR"

lines=$(exit_lines)
[ "$lines" -eq 1 ] || fail "expected one \"exit event: \" line in the exit log, found $lines"
grep -q "exit event: ExitRequested { code: Some(0)" "$EXIT_LOG" || fail "the exit was not requested with code 0"

echo "PASS"
