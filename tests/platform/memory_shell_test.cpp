/*
 * Checks the in-memory shell. Commands handed to deliver_invoke pass the configured guard, then
 * argument checks, then are answered by built-in shell commands or the invoke handler. Replies
 * arrive only while pump or pump_until runs queued work. The fixture starts one shell per test,
 * and its invoke helper delivers a command and pumps until the reply lands. Other tests drive the
 * settable clock and timers, closing windows, window operations and queued tasks from other
 * threads, and run with exit requests.
 */
#include "platform/memory/memory_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace qm::platform {
namespace {

// A shell with one window "main" and a guard that lets only the local page
// of "main" use shell commands, and no "file:" address be opened.
class MemoryShellTest : public ::testing::Test {
 protected:
  // Each test gets a freshly started shell; a fatal failure of start here keeps gtest from running
  // the test body.
  void SetUp() override {
    RunConfig config;
    config.identifier = "com.test.memory";
    config.app_name = "Routed";
    config.app_version = "9.8.7";
    config.main_window.label = "main";
    config.main_window.content = AppPage{"index.html"};
    config.guard = [](std::string_view command, std::string_view label, bool remote, std::string_view url) {
      if (!command.starts_with("shell:")) return !remote;
      if (label != "main" || remote) return false;
      return command != "shell:opener|open_url" || url.starts_with("https://") || url.starts_with("http://");
    };
    // Returning false for any other command is what makes the shell answer "not found"; handled
    // records the window label of each get_app_state it served.
    config.invoke_handler = [this](Invocation& inv) {
      if (inv.command == "throws") throw std::runtime_error("body failed");
      if (inv.command == "replies_then_throws") {
        inv.reply(OrderedJson("first"));
        throw std::runtime_error("late failure");
      }
      if (inv.command != "get_app_state") return false;
      handled.push_back(inv.window_label);
      inv.reply(OrderedJson{{"status", "idle"}});
      return true;
    };
    // Run events are kept as debug text so tests can compare them with the exact exit log form.
    config.on_run_event = [this](const RunEvent& e) { run_events.push_back(e.debug_text()); };
    ASSERT_TRUE(shell.start(std::move(config)));
  }

  // Gtest's ASSERT macros cannot be used in a function that returns a value, so a missing reply is
  // reported by EXPECT and turned into a "no reply" error instead of an empty value.
  Reply invoke(const std::string& command, OrderedJson args = OrderedJson::object(), std::string label = "main",
               bool remote = false) {
    std::optional<Reply> got;
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = std::move(label);
    inv.remote = remote;
    // The callback writes into got, a local of this frame, which stays alive while pump_until
    // below waits.
    inv.reply = [&](Reply r) { got = std::move(r); };
    shell.deliver_invoke(std::move(inv));
    EXPECT_TRUE(shell.pump_until([&] { return got.has_value(); }));
    return got.value_or(std::unexpected(std::string("no reply")));
  }

  MemoryShell shell;
  std::vector<std::string> handled;
  std::vector<std::string> run_events;
};

// Each case breaks a different guard clause: a remote shell command, a shell command from a label
// other than main, open_url to a file address, and a non-shell command from a remote page. The
// checks after the loop show a refused command leaves no trace.
TEST_F(MemoryShellTest, RefusesWhatTheGuardRejectsWithoutRunningIt) {
  struct Case {
    std::string command;
    OrderedJson args;
    std::string label;
    bool remote;
  } cases[] = {
      {"shell:event|listen", {{"event", "x"}, {"handler", 1}}, "qel", true},
      {"shell:event|listen", {{"event", "x"}, {"handler", 1}}, "main-tip", false},
      {"shell:opener|open_url", {{"url", "file:///etc/passwd"}}, "main", false},
      {"get_app_state", OrderedJson::object(), "qel", true},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args, c.label, c.remote);
    ASSERT_FALSE(r) << c.command << " from " << c.label;
    EXPECT_EQ(r.error(), "command " + c.command + " not allowed");
  }
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(shell.opened_urls().empty());
  EXPECT_TRUE(shell.page_listeners().empty());
}

// listen answers with an integer id per registration and unlisten with null; afterwards
// page_listeners holds only the (id, event) pair still registered.
TEST_F(MemoryShellTest, ListenGivesDistinctIdsAndUnlistenRemovesOne) {
  auto a = invoke("shell:event|listen", {{"event", "qel-download-progress"}, {"handler", 7}});
  auto b = invoke("shell:event|listen", {{"event", "works-uploaded"}, {"handler", 8}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->is_number_integer() && b->is_number_integer());
  EXPECT_NE(*a, *b);
  auto u = invoke("shell:event|unlisten", {{"event", "qel-download-progress"}, {"id", *a}});
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_null());
  auto left = shell.page_listeners();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, b->get<int>());
  EXPECT_EQ(left[0].second, "works-uploaded");
}

TEST_F(MemoryShellTest, OpenUrlRecordsAnAllowedAddress) {
  auto r = invoke("shell:opener|open_url", {{"url", "https://works.example/w/1"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://works.example/w/1"});
}

// All three texts start with https and pass the guard, so the refusal must come from the shell's
// own check of the address: a line break, a space inside, and an empty host.
TEST_F(MemoryShellTest, OpenUrlRefusesATextThatIsNotAStrictUri) {
  for (std::string url : {"https://works.example/a\nb", "https://works.example/$(touch x) y", "https:///x"}) {
    auto r = invoke("shell:opener|open_url", {{"url", url}});
    EXPECT_FALSE(r) << url;
  }
  EXPECT_TRUE(shell.opened_urls().empty());
}

// Name and version come from the config above. get_app_state is a non-shell command from a local
// page, so it passes even from "status-tip". A command the handler declines is reported as not
// found.
TEST_F(MemoryShellTest, AnswersAppInformationClientCommandsAndNotFound) {
  EXPECT_EQ(invoke("shell:app|name").value(), "Routed");
  EXPECT_EQ(invoke("shell:app|version").value(), "9.8.7");
  EXPECT_EQ(invoke("get_app_state", OrderedJson::object(), "status-tip").value().dump(), R"({"status":"idle"})");
  EXPECT_EQ(handled, std::vector<std::string>{"status-tip"});
  auto missing = invoke("no_such_command");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command no_such_command not found");
}

// Each error names the key and the command in backticks, then the reason: a missing key, a
// non-string or empty event, a fractional handler, an id given as a string. The empty lists
// afterwards show the checks come before anything runs.
TEST_F(MemoryShellTest, ShellCommandArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string command;
    OrderedJson args;
    std::string error;
  } cases[] = {
      {"shell:event|listen", {{"event", "x"}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"shell:event|listen", {{"event", 5}, {"handler", 1}}, "invalid args `event` for command `listen`: expected a non-empty string"},
      {"shell:event|listen", {{"event", ""}, {"handler", 1}}, "invalid args `event` for command `listen`: expected a non-empty string"},
      {"shell:event|listen", {{"event", "x"}, {"handler", 1.5}}, "invalid args `handler` for command `listen`: expected an integer"},
      {"shell:event|unlisten", {{"event", "x"}},
       "invalid args `id` for command `unlisten`: command unlisten missing required key id"},
      {"shell:event|unlisten", {{"event", "x"}, {"id", "1"}}, "invalid args `id` for command `unlisten`: expected an integer"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(shell.page_listeners().empty());
  EXPECT_TRUE(shell.opened_urls().empty());
}

// A throw before any reply becomes an error reply with the exception's message. A throw after a
// reply adds no second one, so one pump leaves exactly the first reply.
TEST_F(MemoryShellTest, AHandlerThatThrowsIsAnsweredOnceWithTheFailure) {
  auto thrown = invoke("throws");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "body failed");

  std::vector<Reply> replies;
  Invocation inv;
  inv.command = "replies_then_throws";
  inv.window_label = "main";
  inv.reply = [&](Reply r) { replies.push_back(std::move(r)); };
  shell.deliver_invoke(std::move(inv));
  shell.pump();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value(), "first");
}

// Timers fire only inside advance_clock, in order of due time, and a timer started while firing
// joins the same advance. Advancing 99ms fires nothing. The next 201ms reaches 300: a fires at
// 100, b (50ms after 100) at 150, then c and d, both due at 300, in the order they were started.
TEST_F(MemoryShellTest, TimersRunOnlyAsTheClockIsAdvancedInTheOrderOfTheirTimes) {
  using namespace std::chrono_literals;
  std::vector<std::string> ran;
  auto at = [&](const char* name) { return [&, name] { ran.push_back(name + std::string("@") + std::to_string(shell.clock().count())); }; };
  shell.start_timer(300ms, at("c"));
  shell.start_timer(100ms, [&] {
    ran.push_back("a@" + std::to_string(shell.clock().count()));
    shell.start_timer(50ms, at("b"));  // due at 150, inside the same advance
  });
  shell.start_timer(300ms, at("d"));
  EXPECT_EQ(shell.pending_timers(), (std::vector{100ms, 300ms, 300ms}));

  shell.advance_clock(99ms);
  EXPECT_TRUE(ran.empty());
  shell.advance_clock(201ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@100", "b@150", "c@300", "d@300"}));
  EXPECT_EQ(shell.clock(), 300ms);
  EXPECT_TRUE(shell.pending_timers().empty());
}

// The 50ms timer cancels late before its 200ms arrive, and early is cancelled before any advance,
// so a full second fires only kept. Cancelling an id that already fired or was already cancelled
// changes nothing.
TEST_F(MemoryShellTest, ACancelledTimerNeverFiresAndCancellingAnotherTimeIsHarmless) {
  using namespace std::chrono_literals;
  std::vector<std::string> ran;
  const TimerId early = shell.start_timer(100ms, [&] { ran.push_back("early"); });
  const TimerId kept = shell.start_timer(100ms, [&] { ran.push_back("kept"); });
  const TimerId late = shell.start_timer(200ms, [&] { ran.push_back("late"); });
  EXPECT_NE(early, kept);
  // One timer cancels another that falls due in the same advance.
  shell.start_timer(50ms, [&] { shell.cancel_timer(late); });
  shell.cancel_timer(early);
  EXPECT_EQ(shell.pending_timers(), (std::vector{50ms, 100ms, 200ms}));

  shell.advance_clock(1s);
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  shell.cancel_timer(kept);   // fired already
  shell.cancel_timer(early);  // cancelled already
  EXPECT_TRUE(shell.pending_timers().empty());
}

// After follow_real_time the clock counts on from where advance_clock left it. Due timers fire on
// the pumping thread, including one started from another thread, and a cancelled one never fires.
TEST_F(MemoryShellTest, FollowingTheWallClockRunsDueTimersOnTheMainThreadWhileItPumps) {
  using namespace std::chrono_literals;
  shell.advance_clock(1s);
  shell.follow_real_time();
  EXPECT_GE(shell.clock(), 1s);  // the clock goes on from where it stood
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  shell.start_timer(20ms, [&] {
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  const TimerId cancelled = shell.start_timer(20ms, [&] { ADD_FAILURE() << "a cancelled timer fired"; });
  shell.cancel_timer(cancelled);
  // Started on another thread, run on the pumping one.
  std::thread([&] { shell.start_timer(10ms, [] {}); }).join();
  // The other thread's timer may fall due after the first on a loaded machine.
  EXPECT_TRUE(shell.pump_until([&] { return ran.load() && shell.pending_timers().empty(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(shell.pending_timers().empty());
  // advance_clock still moves the clock on further.
  const auto before = shell.clock();
  shell.advance_clock(1h);
  EXPECT_GE(shell.clock(), before + 1h);
}

// A listener that sets prevent_close keeps the window, here hidden, with no run event. Without it,
// qel sees CloseRequested then Destroyed and is gone, and no exit is requested while main remains.
TEST_F(MemoryShellTest, ACancelledCloseKeepsTheWindowAndAnUncancelledOneRemovesIt) {
  shell.add_window_listener("main", [this](WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) {
      e.prevent_close = true;
      shell.hide_window("main");
    }
  });
  shell.deliver_close("main");
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(run_events.empty());

  ASSERT_TRUE(shell.create_window({.label = "qel", .content = ExternalUrl{"http://127.0.0.1:3000/"}}));
  std::vector<WindowEventKind> seen;
  shell.add_window_listener("qel", [&](WindowEvent& e) { seen.push_back(e.kind); });
  shell.deliver_close("qel");
  EXPECT_FALSE(shell.window_exists("qel"));
  EXPECT_EQ(seen, (std::vector{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
  EXPECT_TRUE(run_events.empty()) << "main is still there";
}

// Closing the only window raises ExitRequested with no code; exit_requests stays empty because it
// holds only codes from request_exit.
TEST_F(MemoryShellTest, ClosingTheLastWindowRaisesExitRequestedWithoutCode) {
  shell.deliver_close("main");
  EXPECT_FALSE(shell.window_exists("main"));
  EXPECT_EQ(run_events, std::vector<std::string>{"ExitRequested { code: None, api: ExitRequestApi(..) }"});
  EXPECT_TRUE(shell.exit_requests().empty());
}

// window_ops holds the create done by start (the page path as text), then show and title. Focusing
// a missing window and the refused duplicate create leave no record.
TEST_F(MemoryShellTest, RecordsWindowOperationsOnlyForExistingWindows) {
  shell.show_window("main");
  shell.set_window_title("main", "Quillmoth 学习助手");
  shell.focus_window("nowhere");
  auto dup = shell.create_window({.label = "main"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("main"), std::string::npos);
  auto ops = shell.window_ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].op, "create");
  EXPECT_EQ(ops[0].text, "index.html");
  EXPECT_EQ(ops[1].op, "show");
  EXPECT_EQ(ops[2].op, "title");
  EXPECT_EQ(ops[2].text, "Quillmoth 学习助手");
  EXPECT_EQ(shell.window("main")->title, "Quillmoth 学习助手");
}

// run_on_main never runs its task inline, even on the main thread; the task waits for the next
// pump.
TEST_F(MemoryShellTest, RunOnMainQueuesAlsoWhenCalledOnTheMainThread) {
  std::vector<std::string> order;
  shell.run_on_main([&] { order.push_back("queued"); });
  order.push_back("caller");
  EXPECT_EQ(order, std::vector<std::string>{"caller"});
  shell.pump();
  EXPECT_EQ(order, (std::vector<std::string>{"caller", "queued"}));
}

// As on the desktop: another thread's window operations wait for the main
// thread and keep their order there; create_window waits for its result.
TEST_F(MemoryShellTest, WindowOperationsFromAnotherThreadRunOnTheMainThreadInTheirOrder) {
  const auto main_id = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::string> seen;
  shell.on_window_op = [&](const RecordedWindowOp& op) {
    std::lock_guard lock(mu);
    seen.push_back(op.label + ":" + op.op + (std::this_thread::get_id() == main_id ? "@main" : "@other"));
  };
  std::expected<void, std::string> made;
  std::atomic<bool> listening = false;
  // The worker's operations queue for the main thread. create_window blocks the worker until the
  // pump below runs it and returns its result, so the listener added next lands on the tip window.
  std::thread worker([&] {
    shell.hide_window("main");
    shell.set_window_title("main", "t");
    made = shell.create_window({.label = "tip", .content = AppPage{"status-tip.html"}});
    shell.add_window_listener("tip", [](WindowEvent&) {});
    shell.focus_window("tip");
    listening = true;
  });
  ASSERT_TRUE(shell.pump_until([&] {
    std::lock_guard lock(mu);
    return listening && seen.size() == 4;
  }));
  worker.join();
  EXPECT_TRUE(made);
  EXPECT_EQ(seen, (std::vector<std::string>{"main:hide@main", "main:title@main", "tip:create@main", "tip:focus@main"}));
  EXPECT_EQ(shell.window("tip")->listeners.size(), 1u);
}

// setup starts a thread that queues a main-thread task and then requests exit with code 3, which
// run returns. The queued task still runs on the main thread first. requester lives outside setup
// so it can be joined after run ends.
TEST(MemoryShell, RunEndsWithTheCodeOfAnExitRequestedFromAnotherThread) {
  MemoryShell shell;
  std::vector<std::string> events;
  std::thread requester;
  bool ran_on_main = false;
  RunConfig config;
  config.main_window.label = "main";
  config.setup = [&]() -> std::expected<void, std::string> {
    auto main_id = std::this_thread::get_id();
    requester = std::thread([&, main_id] {
      shell.run_on_main([&, main_id] { ran_on_main = std::this_thread::get_id() == main_id; });
      shell.request_exit(3);
    });
    return {};
  };
  config.on_run_event = [&](const RunEvent& e) { events.push_back(e.debug_text()); };
  EXPECT_EQ(shell.run(std::move(config)), 3);
  requester.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_EQ(events, std::vector<std::string>{"ExitRequested { code: Some(3), api: ExitRequestApi(..) }"});
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{3});
}

// A setup returning an error makes run return a non-zero code.
TEST(MemoryShell, RunReportsAFailedSetup) {
  MemoryShell shell;
  RunConfig config;
  config.setup = []() -> std::expected<void, std::string> { return std::unexpected(std::string("no tray")); };
  EXPECT_NE(shell.run(std::move(config)), 0);
}

TEST(RunEvent, DebugTextMatchesTheExitLogForm) {
  EXPECT_EQ((RunEvent{RunEventKind::Exit, std::nullopt}.debug_text()), "Exit");
  EXPECT_EQ((RunEvent{RunEventKind::ExitRequested, std::nullopt}.debug_text()),
            "ExitRequested { code: None, api: ExitRequestApi(..) }");
  EXPECT_EQ((RunEvent{RunEventKind::ExitRequested, 0}.debug_text()),
            "ExitRequested { code: Some(0), api: ExitRequestApi(..) }");
}

// This config sets no guard, and both commands reach a handler that always throws. "threw" gets
// one error reply with the message, and "sent_then_threw" keeps only the value it sent before
// throwing.
TEST(MemoryShellHandler, AHandlerThatThrowsStillRepliesOnce) {
  MemoryShell shell;
  RunConfig config;
  config.identifier = "com.test.memory.throw";
  config.main_window.label = "main";
  config.main_window.content = AppPage{"index.html"};
  config.invoke_handler = [](Invocation& inv) -> bool {
    if (inv.command == "sent_then_threw") inv.reply(OrderedJson(1));
    throw std::runtime_error("handler broke");
  };
  ASSERT_TRUE(shell.start(std::move(config)));
  for (const char* command : {"threw", "sent_then_threw"}) {
    std::vector<Reply> replies;
    Invocation inv;
    inv.command = command;
    inv.window_label = "main";
    inv.reply = [&](Reply r) { replies.push_back(std::move(r)); };
    shell.deliver_invoke(std::move(inv));
    ASSERT_TRUE(shell.pump_until([&] { return !replies.empty(); })) << command;
    ASSERT_EQ(replies.size(), 1u) << command;
    if (std::string_view(command) == "threw") EXPECT_EQ(replies[0].error(), "handler broke");
    else EXPECT_EQ(*replies[0], OrderedJson(1));
  }
}

}  // namespace
}  // namespace qm::platform
