#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/account_standin.h"

#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/shaped_reply_server.h"
#include "support/test_support.h"

namespace {

using qm::test::DriverProcess;
using Json = nlohmann::ordered_json;

// Each test owns a fresh root; config files written under root/config are found by the driver
// because XDG_CONFIG_HOME points there.
struct DriverEnv {
  qm::test::TempDir root;
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"TMPDIR", root.path().string()},
            {"HOME", (root / "home").string()}};
  }
};

TEST(HeadlessDriver, ReportsStartUpAnswersCallsAndEndsOnEndOfInput) {
  DriverEnv e;
  // get_app_state later reports the relay base given here as its server.
  DriverProcess d({"--account-base", "http://127.0.0.1:9", "--relay-base", "http://127.0.0.1:9/v1",
                   "--resource-dir", e.root.path().string()},
                  e.env());
  // wait_for scans the driver's output lines until one satisfies the predicate; the main window's
  // create line carries its page and title.
  auto create = d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "create"; });
  ASSERT_TRUE(create) << d.stderr_text();
  EXPECT_EQ((*create)["page"], "index.html");
  EXPECT_EQ((*create)["title"], "Quillmoth 客户端");

  d.send({{"id", 1}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  auto r1 = d.reply(1);
  ASSERT_TRUE(r1) << d.stderr_text();
  EXPECT_EQ((*r1)["ok"]["status"], "idle");
  EXPECT_EQ((*r1)["ok"]["server"], "http://127.0.0.1:9/v1");

  // A token of only spaces is refused with an error reply rather than saved.
  d.send({{"id", 2}, {"invoke", "save_setup"}, {"args", {{"token", "   "}}}});
  auto r2 = d.reply(2);
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)["err"], "访问令牌不能为空");

  // The same command sent as a remote call from the qel window is refused; only the presence of
  // err is checked.
  d.send({{"id", 3}, {"invoke", "get_app_state"}, {"window", "qel"}, {"remote", true}});
  auto r3 = d.reply(3);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->contains("err"));

  // shell: commands answer without a client row: name and version reply directly, and listen
  // without a handler argument fails with the same message format client commands use.
  d.send({{"id", 4}, {"invoke", "shell:app|name"}});
  d.send({{"id", 5}, {"invoke", "shell:app|version"}});
  d.send({{"id", 6}, {"invoke", "shell:event|listen"}, {"args", {{"event", "ask-finish"}}}});
  auto name = d.reply(4), version = d.reply(5), listen = d.reply(6);
  ASSERT_TRUE(name && version && listen);
  EXPECT_EQ(*name, (Json{{"id", 4}, {"ok", "Quillmoth"}}));
  EXPECT_EQ(*version, (Json{{"id", 5}, {"ok", "0.4.5"}}));
  EXPECT_EQ((*listen)["err"], "invalid args `handler` for command `listen`: command listen missing required key handler");

  // A menu click produces an event line rather than a reply, so it is matched by its event name.
  d.send({{"menu", "publish"}});
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("event", "") == "ask-publish"; }));

  // Closing standard input ends the driver with status 0, and the last line it writes reports that
  // exit.
  d.close_input();
  ASSERT_EQ(d.wait_exit(), 0);
  auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));
}

// What a process wrote just before it ended, or what one it left wrote
// after, is read before its end is reported; tests look for lines in it.
TEST(HeadlessDriver, ItsErrorOutputIsWholeOnceItHasEnded) {
  // The third argument runs a shell instead of the driver. Its background child keeps the stderr
  // pipe open past the shell's exit, so stderr must be read to end of file before the exit is
  // reported.
  DriverProcess d({}, {}, {"/bin/sh", "-c", "echo first >&2; (sleep 0.5; echo last >&2) & exit 3"});
  ASSERT_EQ(d.wait_exit(), 3);
  EXPECT_EQ(d.stderr_text(), "first\nlast\n");
}

TEST(HeadlessDriver, ClosingWindowMainHidesItAndTheTrayQuitEndsWithZero) {
  DriverEnv e;
  DriverProcess d({"--resource-dir", e.root.path().string()}, e.env());
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main"; })) << d.stderr_text();
  // Closing the main window only hides it; the process keeps running until the tray quit.
  d.send({{"close", "main"}});
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "hide"; }));
  d.send({{"menu", "quit"}});
  ASSERT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.lines().back(), (Json{{"exit", 0}}));
  // TMPDIR is the temp root, so the exit debug log lands there and must record an exit request
  // with code 0.
  auto log = qm::test::read_file(e.root / "quillmoth-exit-debug.log");
  EXPECT_NE(log.find("exit event: ExitRequested { code: Some(0)"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(HeadlessDriver, AutostartRunsTheHarnessWithItsCommandLineAndQuitLeavesNoNode) {
  DriverEnv e;
  auto resources = e.root / "resources";
  std::filesystem::create_directories(resources);
  // The resource directory gets a node link to the build's node binary, which the harness launch
  // uses.
  std::filesystem::create_symlink(QM_NODE_BIN, resources / "node");
  auto data = e.root / "qel-data";
  qm::test::lay_out_standin_data(data);
  auto port = qm::test::free_port();
  // With autostart set, the driver launches the harness on this config's port at start-up and
  // opens the qel window on it; the token becomes the relay key passed to the harness.
  qm::test::write_file(e.root / "config/com.tesk.qelclient/config.json",
                       "{\n  \"token\": \"sk-qm-autostart\",\n  \"server\": \"http://127.0.0.1:9/v1\",\n  \"port\": " +
                           std::to_string(port) + ",\n  \"child_id\": null,\n  \"name\": null\n}");
  auto env = e.env();
  env.push_back({"QUILLMOTH_AUTOSTART", "1"});
  env.push_back({"QEL_DEV_BASE", data.string()});
  env.push_back({"QM_STANDIN_RECORD", (e.root / "record.json").string()});
  DriverProcess d({"--resource-dir", resources.string()}, env);

  // The bound is 60 seconds because the qel window appears only after the harness process has
  // started.
  auto qel = d.wait_for([](const Json& l) { return l.value("window", "") == "qel" && l.value("op", "") == "create"; },
                        std::chrono::seconds(60));
  ASSERT_TRUE(qel) << d.stderr_text();
  EXPECT_EQ((*qel)["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ((*qel)["title"], "Quillmoth 学习助手");
  EXPECT_EQ((*qel)["width"], 1200);
  EXPECT_EQ((*qel)["height"], 800);
  EXPECT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "hide"; }));

  auto record = qm::test::wait_for_standin_record(e.root / "record.json");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["argv"], (nlohmann::json{"web", "--port", std::to_string(port), "--no-open"}));
  EXPECT_EQ((*record)["execArgv"], (nlohmann::json{"--import", "tsx/esm"}));
  // The working directory is compared in canonical form, so a symlinked temp root still matches.
  EXPECT_EQ((*record)["cwd"], std::filesystem::canonical(data).string());
  EXPECT_EQ((*record)["env"]["NUVET_RELAY_KEY"], "sk-qm-autostart");
  EXPECT_EQ((*record)["env"]["MODLENS_NO_VARIANTS"], "1");
  EXPECT_EQ((*record)["env"]["QEL_HOME"], (e.root / "data/com.tesk.qelclient/qel-home").string());
  // The pid is kept to confirm that the harness process is gone after the tray quit.
  const int pid = (*record)["pid"].get<int>();

  d.send({{"menu", "quit"}});
  ASSERT_EQ(d.wait_exit(), 0);
  EXPECT_TRUE(qm::test::wait_until([&] { return qm::test::process_gone(pid); }));
}

}  // namespace

// Slow services must not stall the client: the main thread never waits on the
// desk lock, and calls that hang keep only blocking-pool threads.
namespace {

using namespace std::chrono_literals;

// Writes a signed-in config with a fixed server, port 1 and name; only the token and child id
// vary, e.g. ("sk-qm-finish", 7) gives "child_id": 7.
std::string config_text(const std::string& token, int child_id) {
  return "{\n  \"token\": \"" + token + "\",\n  \"server\": \"http://127.0.0.1:9/v1\",\n  \"port\": 1,\n"
         "  \"child_id\": " + std::to_string(child_id) + ",\n  \"name\": \"小明\"\n}";
}

// Held requests until the test lets go, on loopback.
class Gate {
 public:
  // Counts an arrival, wakes wait_waiting, then blocks until open() or 60 seconds pass; the count
  // never drops, so it counts arrivals rather than current waiters.
  void wait_open() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }
  // True once at least n arrivals have been counted, false if the bound passes first.
  bool wait_waiting(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return waiting_ >= n; });
  }
  // Sets open_ for good, so every current and later wait_open returns at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// An account service that takes every connection and never answers
// /api/v1/status, while it still answers /api/v1/roster: one thread per
// connection, so held calls cannot crowd out the roster.
class HangingStatusService {
 public:
  // Binds port 0 on loopback so the kernel chooses a free port, reads it back with getsockname,
  // then starts accepting.
  HangingStatusService() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Opening the gate frees held status handlers, and shutdown makes accept4 fail so the acceptor
  // returns. Only then are connection threads joined, since nothing adds to connections_ any more.
  ~HangingStatusService() {
    gate.open();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Gate gate;

 private:
  void accept_loop() {
    for (;;) {
      // A failed accept4, as after shutdown, ends the loop.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Reads up to the blank line that ends the request head, then branches on the path. Status
  // requests block on the gate and are closed without any reply; anything else gets a fixed roster
  // JSON with its Content-Length and Connection: close.
  void serve(int fd) {
    std::string head;
    char buf[4096];
    // If the peer closes or fails before the head is complete, the partial head still goes to the
    // path check.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find(" /api/v1/status") != std::string::npos) {
      gate.wait_open();
    } else {
      const std::string body = R"({"classes":{"彩虹班":[{"id":1,"name":"小明"}]}})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, reply.data(), reply.size());
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

TEST(HeadlessDriverStalls, AppStateAnswersWithinASecondDuringAHeldFinishUploadAndATrayRestart) {
  DriverEnv e;
  qm::test::AccountStandIn account;
  Gate upload;
  // The upload handler blocks on the gate, so finish_class stays in progress until the test opens
  // it.
  account.set_handler("POST", "/api/v1/works/upload", [&](const qm::test::RecordedRequest&) {
    upload.wait_open();
    return qm::test::CannedReply{200, "{}"};
  });
  qm::test::write_file(e.root / "config/com.tesk.qelclient/config.json", config_text("sk-qm-finish", 7));
  DriverProcess d({"--account-base", account.base_url(), "--relay-base", "http://127.0.0.1:9/v1",
                   "--resource-dir", e.root.path().string()},
                  e.env());
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main"; })) << d.stderr_text();

  d.send({{"id", 1}, {"invoke", "finish_class"}, {"args", Json::object()}});
  ASSERT_TRUE(upload.wait_waiting(1, 20s)) << d.stderr_text();  // the finish now holds the desk
  // A tray restart is queued while the finish is held; get_app_state sent after it must still
  // answer within one second.
  d.send({{"menu", "restart"}});
  d.send({{"id", 2}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  auto state = d.reply(2, 1s);
  // The gate is opened before the assertion, so a failing assertion still releases the held
  // upload.
  upload.open();
  ASSERT_TRUE(state) << "get_app_state waited on the finish";
  EXPECT_TRUE((*state)["ok"]["setup_done"].get<bool>());

  auto finished = d.reply(1);
  ASSERT_TRUE(finished) << d.stderr_text();
  // Once the upload is released, finish_class replies ok with null.
  EXPECT_TRUE((*finished)["ok"].is_null()) << finished->dump();
  // The restart behind the finish found nobody signed in any more.
  d.send({{"id", 3}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  auto after = d.reply(3);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)["ok"]["setup_done"].get<bool>());
  EXPECT_EQ((*after)["ok"]["status"], "idle");
}

TEST(HeadlessDriverStalls, TwentyFourHungStatusCallsLeaveLocalWorkAndTheRosterAnswering) {
  DriverEnv e;
  HangingStatusService service;
  qm::test::write_file(e.root / "config/com.tesk.qelclient/config.json", config_text("sk-qm-hung", 3));
  DriverProcess d({"--account-base", service.base_url(), "--relay-base", "http://127.0.0.1:9/v1",
                   "--resource-dir", e.root.path().string()},
                  e.env());
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main"; })) << d.stderr_text();

  // Each of the 24 account_status calls is held by the service and keeps a blocking-pool thread
  // busy; the calls below have to answer in spite of them.
  constexpr int kHung = 24;
  for (int i = 0; i < kHung; ++i) d.send({{"id", 100 + i}, {"invoke", "account_status"}, {"args", Json::object()}});
  // Waits until all 24 requests have reached the service, so the later calls are sent while every
  // one is held.
  ASSERT_TRUE(service.gate.wait_waiting(kHung, 20s)) << d.stderr_text();

  d.send({{"id", 1}, {"invoke", "has_local_work"}, {"args", Json::object()}});
  auto local = d.reply(1, 2s);
  ASSERT_TRUE(local) << "has_local_work waited behind the hung calls";
  // has_local_work needs no account service and must answer false within two seconds.
  EXPECT_EQ((*local)["ok"], false);

  d.send({{"id", 2}, {"invoke", "roster"}, {"args", Json::object()}});
  // roster goes to the same service but a path it answers, within three seconds.
  auto roster = d.reply(2, 3s);
  ASSERT_TRUE(roster) << "roster waited behind the hung calls";
  EXPECT_TRUE((*roster)["ok"]["classes"].contains("彩虹班")) << roster->dump();
}

TEST(HeadlessDriverStalls, AFifoInPlaceOfConfigJsonReadsAsTheDefaultsWithinTwoSeconds) {
  DriverEnv e;
  auto dir = e.root / "config/com.tesk.qelclient";
  std::filesystem::create_directories(dir);
  // Opening a FIFO for reading blocks until a writer opens it, and no writer ever does here, so
  // the driver must fall back to defaults instead of waiting.
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);
  DriverProcess d({"--account-base", "http://127.0.0.1:9", "--relay-base", "http://127.0.0.1:9/v1",
                   "--resource-dir", e.root.path().string()},
                  e.env());
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main"; })) << d.stderr_text();
  d.send({{"id", 1}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  auto state = d.reply(1, 2s);
  ASSERT_TRUE(state) << "get_app_state waited on the FIFO";
  EXPECT_EQ((*state)["ok"]["setup_done"], false);
  // With no config read, setup is not done and the port reported is 3080.
  EXPECT_EQ((*state)["ok"]["port"], 3080);
}

// A reply nested 100,000 levels deep, far inside the byte bound, is a reply
// the command cannot read; the driver answers and goes on.
TEST(HeadlessDriverStalls, ARosterNestedAHundredThousandLevelsDeepIsAnAbnormalReplyAndTheDriverLivesOn) {
  DriverEnv e;
  // The server answers every request with 100,000 opening brackets followed by 100,000 closing
  // ones; both roster and pin_login must turn the parse failure into the same error reply.
  qm::test::ShapedReplyServer deep({200, std::string(100000, '[') + std::string(100000, ']')});
  DriverProcess d({"--account-base", deep.base_url(), "--relay-base", "http://127.0.0.1:9/v1", "--resource-dir",
                   e.root.path().string()},
                  e.env());
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main"; })) << d.stderr_text();
  d.send({{"id", 1}, {"invoke", "roster"}, {"args", Json::object()}});
  d.send({{"id", 2}, {"invoke", "pin_login"}, {"args", {{"childId", 7}, {"pin", "1234"}}}});
  auto roster = d.reply(1), login = d.reply(2);
  ASSERT_TRUE(roster && login) << d.stderr_text();
  EXPECT_EQ((*roster)["err"], "账户服务响应异常(recursion limit exceeded at line 1 column 128)");
  EXPECT_EQ((*login)["err"], "账户服务响应异常(recursion limit exceeded at line 1 column 128)");
  // A further call that still gets a reply shows the driver survived the failed parses.
  d.send({{"id", 3}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  ASSERT_TRUE(d.reply(3)) << "the driver did not live on";
}

}  // namespace
