// quillmoth-driver: the client's real start-up and setup hook on the in-memory
// shell, driven by JSON lines on standard input; everything the shell is asked
// to do is written as JSON lines on standard output. {"advance": SECONDS}
// moves the shell's clock on further (its timers also follow the wall clock).
//
// QM_CRASH_AT=POINT[#N] kills the driver (SIGKILL) at the Nth pass of a named
// step boundary (core/crash_point.h); QM_FAIL_AT=POINT[#N] makes that one pass
// fail as a refused write. Only this test program reads them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "app/startup.h"
#include "app/windows.h"
#include "core/crash_point.h"
#include "core/settings.h"
#include "platform/allocator.h"
#include "platform/memory/memory_shell.h"
#include "platform/process/keeper.h"
#include "platform/process/keeper_program.h"
#include "platform/process/process.h"

namespace {

using qm::platform::OrderedJson;
std::mutex g_out_mu;

void out(const OrderedJson& line) {
  std::lock_guard lock(g_out_mu);
  std::cout << line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << '\n' << std::flush;
}

struct PointRule {
  std::string point;
  int hit = 1;
};

std::optional<PointRule> point_rule(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return std::nullopt;
  std::string text = v;
  PointRule rule;
  auto hash = text.find('#');
  rule.point = text.substr(0, hash);
  if (hash != std::string::npos) rule.hit = std::atoi(text.c_str() + hash + 1);
  return rule;
}

std::optional<PointRule> g_crash_at, g_fail_at;

qm::core::PointAction on_point(std::string_view point) {
  static std::mutex mu;
  static std::map<std::string, int, std::less<>> hits;
  std::lock_guard lock(mu);
  int n = ++hits[std::string(point)];
  if (g_crash_at && point == g_crash_at->point && n == g_crash_at->hit) {
    std::string line = "crash point: " + std::string(point) + "\n";
    (void)!::write(2, line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
  }
  if (g_fail_at && point == g_fail_at->point && n == g_fail_at->hit) return qm::core::PointAction::Fail;
  return qm::core::PointAction::Go;
}

int usage() {
  std::cerr << "usage: quillmoth-driver [--account-base URL] [--relay-base URL] [--download-host URL]"
               " [--resource-dir DIR]\n";
  return 2;
}

qm::platform::TrayIconEvent tray_event(const std::string& name) {
  using E = qm::platform::TrayIconEvent;
  if (name == "left-up") return E::LeftUp;
  if (name == "left-down") return E::LeftDown;
  if (name == "right-up") return E::RightUp;
  return E::Move;
}

void handle_line(qm::platform::MemoryShell& shell, const std::string& text) {
  OrderedJson msg = OrderedJson::parse(text, nullptr, false);
  if (!msg.is_object()) {
    std::cerr << "driver: not a JSON object: " << text << std::endl;
    return;
  }
  if (msg.contains("invoke")) {
    qm::platform::Invocation inv;
    OrderedJson id = msg.value("id", OrderedJson(nullptr));
    inv.command = msg["invoke"].get<std::string>();
    inv.args = msg.value("args", OrderedJson::object());
    inv.window_label = msg.value("window", std::string("main"));
    inv.remote = msg.value("remote", false);
    inv.url = inv.remote ? "http://127.0.0.1/" : "qm://app/index.html";
    inv.reply = [id](qm::platform::Reply r) {
      if (r) out({{"id", id}, {"ok", *r}});
      else out({{"id", id}, {"err", r.error()}});
    };
    shell.deliver_invoke(std::move(inv));
  } else if (msg.contains("menu")) {
    shell.deliver_menu(msg["menu"].get<std::string>());
  } else if (msg.contains("tray")) {
    shell.deliver_tray(tray_event(msg["tray"].get<std::string>()));
  } else if (msg.contains("close")) {
    shell.deliver_close(msg["close"].get<std::string>());
  } else if (msg.contains("second_instance")) {
    const auto& s = msg["second_instance"];
    shell.deliver_second_launch(s.value("args", std::vector<std::string>{}), s.value("cwd", std::string()));
  } else if (msg.contains("advance")) {
    // The shell's timers (the credit watcher's wait) run on a clock that only
    // these lines move, so a script decides when a check happens.
    shell.advance_clock(std::chrono::milliseconds(static_cast<long long>(msg["advance"].get<double>() * 1000)));
  } else if (msg.contains("exit_requested")) {
    qm::platform::RunEvent e;
    e.kind = qm::platform::RunEventKind::ExitRequested;
    if (!msg["exit_requested"].is_null()) e.code = msg["exit_requested"].get<int>();
    shell.deliver_run_event(e);
  } else {
    std::cerr << "driver: unknown line: " << text << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qm::platform::cap_malloc_arenas();
  // As the client does: the keeper is this executable in keeper mode.
  qm::platform::run_keeper_if_asked(argc, argv);
  // QM_TEST_KEEPER_SWEEPS: the keeper that holds no namespaces, as where the system refuses them.
  const auto how = std::getenv("QM_TEST_KEEPER_SWEEPS") ? qm::platform::TreeContainment::Sweeps
                                                         : qm::platform::TreeContainment::Namespace;
  if (auto keeper = qm::platform::start_keeper(how); !keeper) std::cerr << "keeper: " << keeper.error() << std::endl;
  g_crash_at = point_rule("QM_CRASH_AT");
  g_fail_at = point_rule("QM_FAIL_AT");
  if (g_crash_at || g_fail_at) qm::core::set_point_handler(on_point);
  qm::app::StartOptions options;
  options.settings = qm::core::compiled_settings();
  options.single_instance = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--account-base") options.settings.account_base_url = v;
    else if (a == "--relay-base") options.settings.relay_base_url = v;
    else if (a == "--download-host") options.settings.download_host = v;
    else if (a == "--resource-dir") options.resource_dir = v;
    else return usage();
  }

  qm::platform::MemoryShell shell;
  shell.follow_real_time();  // the readiness wait's ticks run as in the real client
  shell.on_window_op = [](const qm::platform::RecordedWindowOp& op) {
    OrderedJson line{{"window", op.label}, {"op", op.op}};
    if (op.op == "create" && op.spec) {
      if (auto* page = std::get_if<qm::platform::AppPage>(&op.spec->content)) line["page"] = page->path;
      else line["url"] = std::get<qm::platform::ExternalUrl>(op.spec->content).url;
      line["title"] = op.spec->title;
      line["width"] = op.spec->inner_size.width;
      line["height"] = op.spec->inner_size.height;
    } else if (op.op == "title") {
      line["text"] = op.text;
    }
    out(line);
  };
  shell.keep_records = false;  // every window operation and event is written out as it happens
  shell.on_event = [](const qm::platform::RecordedEvent& e) { out({{"event", e.event}, {"payload", e.payload}}); };
  shell.on_tray_text = [](const std::string& id, const std::string& text) { out({{"tray", id}, {"text", text}}); };
  qm::app::set_process_end([](int status) {
    out({{"exit", status}});
    std::cerr.flush();
    qm::platform::kill_all_children();
    ::_exit(status);
  });

  std::thread([&shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      handle_line(shell, line);
    }
    shell.request_exit(0);  // end of input
  }).detach();

  return qm::app::run(shell, std::move(options));
}
