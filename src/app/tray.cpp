#include "app/tray.h"

#include "app/windows.h"
#include "core/app.h"
#include "harness/process.h"
#include "works/commands.h"

namespace qm::app {

std::vector<platform::MenuItem> tray_menu_items() {
  return {
      {"open", "打开主界面", true},
      {"balance", "积分余额:查询中…", false},
      {"upload", "把宝贝放进百宝箱", true},
      {"publish", "发布作品", true},
      {"restart", "重启 QEL", true},
      {"finish", "收工(保存并退出登录)", true},
      {"settings", "切换孩子 · 输入激活码", true},
      {"quit", "退出", true},
  };
}

namespace {

void ask_main_page(core::App& app, const char* event) {
  core::show_main_window(app);
  if (!app.shell.window_exists("main")) return;
  app.shell.emit(event, nullptr);
}

}  // namespace

void on_menu_event(core::App& app, const std::string& id) {
  if (id == "open" || id == "balance") {
    core::show_main_window(app);
  } else if (id == "upload") {
    // Refused once the exit is decided: no page waits for this one.
    (void)app.jobs.spawn([&app] { works::notify_works_uploaded(app); });
  } else if (id == "publish") {
    ask_main_page(app, "ask-publish");
  } else if (id == "restart") {
    // Off the main thread: the start waits on the desk lock while a class is
    // being finished. The page learns the outcome from the status.
    (void)app.jobs.spawn([&app] { (void)harness::spawn_qel(app); });
  } else if (id == "finish") {
    ask_main_page(app, "ask-finish");
  } else if (id == "settings") {
    ask_main_page(app, "ask-switch");
  } else if (id == "quit") {
    quit_app(app);
  }
}

void on_tray_icon_event(core::App& app, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::LeftUp) core::show_main_window(app);
}

}  // namespace qm::app
