/*
 * Tests how client commands read their JSON arguments and how the dispatcher runs a command row.
 * The argument tests build an Invocation with call(), read a single ArgSpec through read_one(),
 * and check either the value read or the exact error text. The table tests compare
 * client_commands(), client_command_names() and find_client_command() against a fixed order of
 * names and thread placements. They then drive run_command() and invoke_handler() with hand-built
 * rows and capturing reply callbacks. These check where bodies run, that a throw or a bad argument
 * yields exactly one error reply, and that after decide_exit() a pool row answers without running.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "core/app.h"
#include "platform/invocation_args.h"
#include "support/test_support.h"

namespace {

using qm::platform::ArgSpec;
using qm::platform::ArgValues;
using qm::platform::Invocation;
using qm::platform::kNone;
using qm::platform::OrderedJson;
using qm::platform::Reply;
using enum qm::platform::ArgKind;

// Parses the args text here, so a malformed literal in a test would throw before any code under
// test runs; reply is left unset for callers to fill.
Invocation call(const char* command, const char* args) {
  Invocation inv;
  inv.command = command;
  inv.args = OrderedJson::parse(args);
  return inv;
}

// One argument as a row declaring only it reads it.
std::expected<OrderedJson, std::string> read_one(const Invocation& inv, ArgSpec spec) {
  // read_args takes a span of specs, so a one-element span over the local spec reads exactly that
  // argument; its error text is passed through unchanged and a success yields the first value of
  // the row.
  auto values = qm::platform::read_args(inv, std::span(&spec, 1));
  if (!values) return std::unexpected(values.error());
  return (*values)[0];
}

// A port of -1 in the table stands for a null result; with kNone as the default, an absent key, an
// unrelated key and an explicit null all read as null.
TEST(DispatcherArguments, ReadOptionalPortsAndRejectWhatIsNotOne) {
  struct Case {
    const char* args;
    const char* error;  // nullptr = accepted
    int port;           // -1 = none
  } cases[] = {
      {R"({"token":"t"})", nullptr, -1},
      {R"({"port":null})", nullptr, -1},
      {R"({"port":8080})", nullptr, 8080},
      {R"({"port":0})", nullptr, 0},
      {R"({"port":70000})",
       "invalid args `port` for command `save_setup`: invalid value: integer `70000`, expected u16", 0},
      {R"({"port":"3080"})",
       "invalid args `port` for command `save_setup`: invalid type: string \"3080\", expected u16", 0},
      {R"({"port":-1})", "invalid args `port` for command `save_setup`: invalid value: integer `-1`, expected u16", 0},
      {R"({"port":80.5})",
       "invalid args `port` for command `save_setup`: invalid type: floating point `80.5`, expected u16", 0},
      // Floats read as in config.json's errors: shortest digits, a ".0" on whole numbers, "e20" past 1e16.
      {R"({"port":8e1})",
       "invalid args `port` for command `save_setup`: invalid type: floating point `80.0`, expected u16", 0},
      {R"({"port":1e20})",
       "invalid args `port` for command `save_setup`: invalid type: floating point `1e20`, expected u16", 0},
      {R"({"port":100000000000000000000})",
       "invalid args `port` for command `save_setup`: invalid type: floating point `1e20`, expected u16", 0},
  };
  // The command name only shapes the error prefix. 70000 is an integer above 65535, so it is an
  // invalid value, while "3080" is rejected as a type even though it holds digits.
  for (const auto& c : cases) {
    // 100000000000000000000 is larger than any unsigned 64-bit integer, so it reads as a floating
    // point number and is shown as 1e20, the same as the literal 1e20.
    auto r = read_one(call("save_setup", c.args), {"port", U16, kNone});
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      // Mapping null to -1 keeps {"port":0} distinct from an absent port: zero must read as 0, not
      // as none.
      EXPECT_EQ(r->is_null() ? -1 : r->get<int>(), c.port) << c.args;
    }
  }
}

// U64 has no default here, so the key is required; a value is accepted only as a non-negative
// integer literal.
TEST(DispatcherArguments, ReadChildIdsOnlyAsNonNegativeIntegers) {
  const ArgSpec child_id{"childId", U64};
  // 18446744073709551615 is the largest unsigned 64-bit value and must read back exactly.
  EXPECT_EQ(read_one(call("pin_login", R"({"childId":12})"), child_id)->get<std::uint64_t>(), 12u);
  EXPECT_EQ(read_one(call("pin_login", R"({"childId":18446744073709551615})"), child_id)->get<std::uint64_t>(),
            18446744073709551615ull);
  // Rejected inputs include a digit string, a negative, whole numbers written as floats (12.0,
  // 1e3), null, and the snake_case key, which counts as absent.
  for (const char* bad : {R"({"childId":"12"})", R"({"childId":-1})", R"({"childId":12.0})", R"({"childId":1e3})",
                          R"({"childId":null})", R"({"child_id":12})"}) {
    auto r = read_one(call("pin_login", bad), child_id);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid args `childId` for command `pin_login`: ")) << r.error();
  }
  // The missing-key message names the camelCase key the spec declares, not the key the page sent.
  EXPECT_EQ(read_one(call("pin_login", R"({"child_id":12})"), child_id).error(),
            "invalid args `childId` for command `pin_login`: command pin_login missing required key childId");
}

// Without a default, Text rejects a number or null with a type error; with kNone, absence and null
// both read as null, but a non-string such as an array still fails.
TEST(DispatcherArguments, ReadTextsAndOptionalTexts) {
  const ArgSpec code{"code", Text};
  const ArgSpec server{"server", Text, kNone};
  EXPECT_EQ(read_one(call("activate", R"({"code":"AB"})"), code)->get<std::string>(), "AB");
  EXPECT_EQ(read_one(call("activate", R"({"code":5})"), code).error(),
            "invalid args `code` for command `activate`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_one(call("activate", R"({"code":null})"), code).error(),
            "invalid args `code` for command `activate`: invalid type: null, expected a string");
  EXPECT_TRUE(read_one(call("save_setup", R"({})"), server)->is_null());
  EXPECT_TRUE(read_one(call("save_setup", R"({"server":null})"), server)->is_null());
  EXPECT_FALSE(read_one(call("save_setup", R"({"server":[1]})"), server));
}

// The table is the command set: names in order, where each body runs.
TEST(DispatcherTable, ListsTheEighteenCommandsWithTheMainThreadOnlyForQuickOnes) {
  using qm::app::RunsOn;
  // Rows and names are compared by index, so the order of this list is part of what is tested.
  // Only get_app_state, qel_data_ready, show_qel_window and quit_app run on the main thread.
  const std::vector<std::pair<std::string_view, RunsOn>> expected = {
      {"get_app_state", RunsOn::MainThread},      {"save_setup", RunsOn::BlockingPool},
      {"restart_qel", RunsOn::BlockingPool},      {"qel_data_ready", RunsOn::MainThread},
      {"show_qel_window", RunsOn::MainThread},    {"quit_app", RunsOn::MainThread},
      {"download_qel_data", RunsOn::BlockingPool}, {"activate", RunsOn::BlockingPool},
      {"roster", RunsOn::BlockingPool},           {"pin_login", RunsOn::BlockingPool},
      {"account_status", RunsOn::BlockingPool},   {"finish_class", RunsOn::BlockingPool},
      {"works_upload", RunsOn::BlockingPool},     {"works_download", RunsOn::BlockingPool},
      {"works_meta", RunsOn::BlockingPool},       {"has_local_work", RunsOn::BlockingPool},
      {"workspace_dirs", RunsOn::BlockingPool},   {"works_publish", RunsOn::BlockingPool},
  };
  auto rows = qm::app::client_commands();
  auto names = qm::app::client_command_names();
  ASSERT_EQ(rows.size(), expected.size());
  ASSERT_EQ(names.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].first);
    EXPECT_EQ(names[i], expected[i].first);
    EXPECT_EQ(rows[i].runs_on, expected[i].second) << rows[i].name;
    // The lookup must return the very row object at that index, so the lookup and the listing hand
    // out the same storage.
    EXPECT_EQ(qm::app::find_client_command(rows[i].name), &rows[i]);
  }
  // Lookup is case-sensitive: a name that differs only in case finds nothing.
  EXPECT_EQ(qm::app::find_client_command("Get_App_State"), nullptr);
}

// crash_reply puts the failure text into the row's crash template. The works rows prefix it with a
// job-specific text, while account_status and get_app_state reply with the failure text alone.
TEST(DispatcherTable, FillsTheWorksJobTextsWithTheFailure) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"finish_class", "收工任务异常:boom"}, {"works_upload", "上传任务异常:boom"},
      {"works_download", "下载任务异常:boom"}, {"works_meta", "查询任务异常:boom"},
      {"has_local_work", "检查任务异常:boom"}, {"workspace_dirs", "查询任务异常:boom"},
      {"works_publish", "发布任务异常:boom"},  {"account_status", "boom"},
      {"get_app_state", "boom"},
  };
  for (const auto& [name, text] : cases) {
    const auto* row = qm::app::find_client_command(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(qm::app::crash_reply(*row, "boom"), text);
  }
}

// A body that throws, wherever it runs, still answers the page: once, with the
// row's crash text.
TEST(DispatcherTable, ABodyThatThrowsRepliesOnceWithItsCrashText) {
  using qm::app::Command;
  using qm::app::RunsOn;
  qm::test::TestApp t;
  // never_run throws a different message if reached, so the third case, which expects the parse
  // error, also shows that the body is skipped when reading fails.
  auto throwing_body = [](qm::core::App&, const ArgValues&) -> Reply { throw std::runtime_error("disk went away"); };
  auto never_run = [](qm::core::App&, const ArgValues&) -> Reply { throw std::logic_error("the body ran"); };
  struct Case {
    Command row;
    const char* reply;
  };
  // A default that is no JSON makes the reading itself throw.
  const std::vector<Case> cases = {
      {{"main_body", RunsOn::MainThread, {}, throwing_body, "上传任务异常:{}"}, "上传任务异常:disk went away"},
      {{"pool_body", RunsOn::BlockingPool, {}, throwing_body, "收工任务异常:{}"}, "收工任务异常:disk went away"},
      {{"arguments", RunsOn::BlockingPool, {{"x", Text, "no json"}}, never_run, "读取异常:{}"},
       "读取异常:[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
  };
  // In the third case the default "no json" cannot be parsed, and the parser's own message, ending
  // at 'no', becomes the crash text.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row.name));
    std::mutex mu;
    std::vector<qm::platform::Reply> replies;
    // Every case sends the name works_upload, yet the expected text follows the row handed to
    // run_command; the table entry for that name is not consulted.
    Invocation inv = call("works_upload", "{}");
    // A pool row replies from another thread, so both the push here and the reads below go through
    // mu.
    inv.reply = [&](qm::platform::Reply r) {
      std::lock_guard lock(mu);
      replies.push_back(std::move(r));
    };
    qm::app::run_command(*t.app, inv, c.row);
    // Replies may arrive after run_command returns, so the test polls; the assertion fails if
    // wait_until reports false.
    ASSERT_TRUE(qm::test::wait_until([&] {
      std::lock_guard lock(mu);
      return !replies.empty();
    }));
    std::lock_guard lock(mu);
    // Exactly one reply, and it is an error: a throw must not also produce a success reply or a
    // second error.
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_FALSE(replies[0]);
    EXPECT_EQ(replies[0].error(), c.reply);
  }
}

// Where a row says its body runs is where it runs: a main-thread body answers
// on the calling thread before the call returns, a blocking-pool body on a
// thread of the pool.
TEST(DispatcherTable, ABodyRunsOnTheThreadItsRowNames) {
  using qm::app::RunsOn;
  qm::test::TestApp t;
  // The body returns a hash of its own thread id, so the reply tells the test which thread ran it.
  auto thread_id = [](qm::core::App&, const ArgValues&) -> Reply {
    return OrderedJson(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  };
  for (RunsOn where : {RunsOn::MainThread, RunsOn::BlockingPool}) {
    const bool on_caller = where == RunsOn::MainThread;
    SCOPED_TRACE(on_caller ? "main thread" : "blocking pool");
    std::mutex mu;
    std::optional<qm::platform::Reply> got;
    Invocation inv = call("where", "{}");
    inv.reply = [&](qm::platform::Reply r) {
      std::lock_guard lock(mu);
      got = std::move(r);
    };
    qm::app::run_command(*t.app, inv, {"where", where, {}, thread_id, "{}"});
    // A main-thread row must already have replied when run_command returns, so this check does not
    // wait.
    if (on_caller) {
      std::lock_guard lock(mu);
      ASSERT_TRUE(got.has_value());
    }
    ASSERT_TRUE(qm::test::wait_until([&] {
      std::lock_guard lock(mu);
      return got.has_value();
    }));
    std::lock_guard lock(mu);
    ASSERT_TRUE(*got) << got->error();
    const auto caller = std::hash<std::thread::id>{}(std::this_thread::get_id());
    // The hash matches the caller's only for the main-thread row; a pool row must have run on
    // another thread.
    EXPECT_EQ((*got)->get<std::size_t>() == caller, on_caller);
  }
}

// A replier that throws after it sent makes the body's guard try the crash
// text too; the page still hears only the first reply.
TEST(DispatcherTable, AReplierThatThrowsAfterSendingIsNotCalledAgain) {
  qm::test::TestApp t;
  const qm::app::Command row{"quick", qm::app::RunsOn::MainThread, {},
                               [](qm::core::App&, const ArgValues&) -> Reply { return OrderedJson(1); }, "{}"};
  int calls = 0;
  Invocation inv = call("quick", "{}");
  inv.reply = [&](qm::platform::Reply) {
    ++calls;
    throw std::runtime_error("page went away");
  };
  // The replier's exception must not escape run_command; the guard's later crash reply must not
  // reach the replier a second time either, so calls stays 1.
  qm::app::run_command(*t.app, inv, row);
  EXPECT_EQ(calls, 1);
}

TEST(DispatcherTable, ABadArgumentRepliesFromTheMainThreadWithoutRunningTheBody) {
  qm::test::TestApp t;
  std::optional<qm::platform::Reply> got;
  // The works_publish row needs a title, so args holding only dir fail while the arguments are
  // read.
  Invocation inv = call("works_publish", R"({"dir":"a"})");
  inv.reply = [&](qm::platform::Reply r) { got = std::move(r); };
  // invoke_handler returns true here even though the arguments are rejected; the rejection travels
  // through the reply.
  ASSERT_TRUE(qm::app::invoke_handler(*t.app, inv));
  ASSERT_TRUE(got);  // before invoke_handler returned
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "invalid args `title` for command `works_publish`: command works_publish missing required key title");
}

// A blocking-pool row is one of the App's jobs until it has replied; once the
// exit is decided its body never runs, and the page still hears.
TEST(DispatcherTable, ABlockingRowIsAJobOfTheAppAndAfterTheExitDecisionRepliesWithoutRunning) {
  using namespace std::chrono_literals;
  // The body stays in flight across decide_exit, so the test can see it counted as a job and see a
  // later row refused.
  qm::test::TestApp t;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int bodies = 0;
  // Counts its start, then blocks for up to 60 seconds until open is set under mu, which keeps the
  // first pool row in flight.
  auto run_held = [&](qm::core::App&, const ArgValues&) -> Reply {
    std::unique_lock lock(mu);
    ++bodies;
    cv.wait_for(lock, 60s, [&] { return open; });
    return OrderedJson(true);
  };
  std::vector<qm::platform::Reply> replies;
  // The row's body must be a plain function: hand the held body through a slot.
  static std::function<Reply(qm::core::App&, const ArgValues&)> slot;
  slot = run_held;
  // The lambda has no captures and forwards to the static slot; slot is cleared at the end so it
  // holds no reference to this test's locals.
  const qm::app::Command held{"held", qm::app::RunsOn::BlockingPool, {},
                                [](qm::core::App& app, const ArgValues& args) { return slot(app, args); }, "{}"};

  Invocation first = call("held", "{}");
  first.reply = [&](qm::platform::Reply r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
  };
  qm::app::run_command(*t.app, first, held);
  ASSERT_TRUE(qm::test::wait_until([&] {
    std::lock_guard lock(mu);
    return bodies == 1;
  }));
  // While the body is held, a short drain must fail, which shows that the running pool row counts
  // as one of the App's jobs.
  EXPECT_FALSE(t.app->jobs.drain(20ms)) << "the running row is not one of the App's jobs";

  // After decide_exit a new pool row is refused on the calling thread with kClosingReply, and its
  // body never starts, so bodies stays 1.
  qm::core::decide_exit(*t.app);
  Invocation late = call("held", "{}");
  late.reply = [&](qm::platform::Reply r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
  };
  qm::app::run_command(*t.app, late, held);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(replies.size(), 1u) << "the refused row answers before run_command returns";
    ASSERT_FALSE(replies[0]);
    EXPECT_EQ(replies[0].error(), qm::app::kClosingReply);
    // Setting open under the same mutex the body waits on releases the first body, which then
    // replies true.
    open = true;
    cv.notify_all();
  }
  // drain succeeds once the first row has replied; that reply comes second, after the refusal.
  EXPECT_TRUE(t.app->jobs.drain(30s));
  std::lock_guard lock(mu);
  EXPECT_EQ(bodies, 1);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].value(), true);
  slot = nullptr;
}

}  // namespace
