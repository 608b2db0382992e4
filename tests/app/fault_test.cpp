// Outside faults through the dispatcher: the account service and the package
// host misbehaving, a full disk, the harness dying. Each gives its own text,
// keeps the previous desk and config.json, and leaves the client running.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "base/os_error.h"
#include "core/app_config.h"
#include "core/file_tree.h"
#include "harness/commands.h"
#include "harness/process.h"
#include "support/account_standin.h"
#include "support/driver_process.h"
#include "support/fault_shell.h"
#include "support/harness_fixture.h"
#include "support/package_server.h"
#include "support/shaped_reply_server.h"
#include "works/works_zip.h"

namespace {

namespace fs = std::filesystem;
using qm::core::AppConfig;
using qm::test::AccountStandIn;
using qm::test::CannedReply;
using qm::test::FaultShell;

// Builds loopback settings that point both the account base and the relay base (the account URL
// plus "/v1") at one AccountStandIn. The download base is a fixed loopback address unless a
// package host's URL is passed, as the package tests do.
qm::core::BuildSettings at(const AccountStandIn& a, const std::string& download = "http://127.0.0.1:9") {
  return qm::test::loopback_settings(a.base_url(), a.base_url() + "/v1", download);
}

// The config each test saves first. The tests take config_bytes() after this save and require the
// same bytes after the failing command.
const AppConfig kSaved{"sk-qm-fault", "", 1, 9, "小明"};


// Prefix test: rfind with start position 0 can only match at index 0. For example, starts("abc",
// "ab") is true and starts("xab", "ab") is false. An empty head always matches.
bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

TEST(AccountFaults, BrokenRepliesGiveTheCommandsTextsAndKeepConfig) {
  // 64 << 20 is 67,108,864 bytes, four times the 16 MiB bound the next test checks. The "huge
  // non-json" case is therefore both unparsable and over the limit.
  const std::string huge_pad(64u << 20, 'x');
  struct Case {
    const char* name;
    const char* command;
    const char* path;
    CannedReply reply;
    std::vector<std::string> heads;  // the reply's error begins with one of these
  } cases[] = {
      {"dropped", "account_status", "/api/v1/status", {200, "{}", "application/json", {}, true},
       {"无法连接账户服务(", "账户服务响应异常("}},
      {"cut body", "account_status", "/api/v1/status",
       {200, R"({"activated":true,"credit_balance":5,"name":"小明同学"})", "application/json", {}, false, true},
       {"账户服务响应异常("}},
      {"html page", "account_status", "/api/v1/status", {502, "<html>bad gateway</html>", "text/html"},
       {"账户服务响应异常("}},
      {"not json on 200", "roster", "/api/v1/roster", {200, "classes: none", "text/plain"}, {"账户服务响应异常("}},
      {"dropped roster", "roster", "/api/v1/roster", {200, "{}", "application/json", {}, true},
       {"无法连接账户服务,请检查网络后重试(", "账户服务响应异常("}},
      {"huge non-json", "account_status", "/api/v1/status", {200, huge_pad, "application/json"},
       {"账户服务响应异常("}},
  };
  // Each case gets a new AccountStandIn and FaultShell, so no reply or saved state carries over
  // from the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStandIn account;
    account.set_reply("GET", c.path, c.reply);
    FaultShell f(at(account));
    f.save(kSaved);
    const std::string before = f.config_bytes();
    auto r = f.invoke(c.command);
    // r is expected-like: on an unexpected success, only the first 200 characters of its JSON are
    // printed.
    ASSERT_FALSE(r) << r->dump().substr(0, 200);
    bool matched = false;
    // matched becomes true if the error begins with any listed head. The "dropped" cases list two
    // heads, so either text passes.
    for (const auto& h : c.heads) matched = matched || starts(r.error(), h);
    EXPECT_TRUE(matched) << r.error().substr(0, 300);
    // A failed command must not rewrite config.json, not even with the same content under new
    // formatting.
    EXPECT_EQ(f.config_bytes(), before);
    EXPECT_TRUE(f.running());
  }
}

// A JSON object of exactly n bytes: head, then padding, then "\"}".
std::string json_of_size(const std::string& head, std::size_t n) {
  // Padding fills the gap so the total is exactly n. For example, a 44-byte head with n = 50 gives
  // 50 - 44 - 2 = 4 'p's, then the two closing bytes. n must be at least head.size() + 2.
  return head + std::string(n - head.size() - 2, 'p') + "\"}";
}

TEST(AccountFaults, AJsonReplyIsReadUpToSixteenMebibytesAndOnePastFailsWithTheReplyText) {
  // 16 << 20 = 16,777,216 bytes. A body of exactly this size must parse, and one byte more must
  // not.
  constexpr std::size_t kBound = 16u << 20;
  const std::string status_head = R"({"activated":true,"credit_balance":3,"pad":")";
  const std::string meta_head = R"({"size":77,"pad":")";
  AccountStandIn account;
  account.set_reply("GET", "/api/v1/status", {200, json_of_size(status_head, kBound)});
  account.set_reply("GET", "/api/v1/works/meta", {200, json_of_size(meta_head, kBound)});
  FaultShell f(at(account));
  f.save(kSaved);
  auto status = f.invoke("account_status");
  ASSERT_TRUE(status) << status.error().substr(0, 300);
  EXPECT_EQ((*status)["credit_balance"], 3);
  // The pad length equals kBound minus the head minus the two closing bytes. This shows the whole
  // body was read and parsed, not cut at some earlier size.
  EXPECT_EQ((*status)["pad"].get_ref<const std::string&>().size(), kBound - status_head.size() - 2);
  auto meta = f.invoke("works_meta");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ((*meta)["size"], 77);

  // The same shell is reused. Only the replies change, to one byte over the bound.
  account.set_reply("GET", "/api/v1/status", {200, json_of_size(status_head, kBound + 1)});
  account.set_reply("GET", "/api/v1/works/meta", {200, json_of_size(meta_head, kBound + 1)});
  auto past = f.invoke("account_status");
  ASSERT_FALSE(past);
  EXPECT_TRUE(starts(past.error(), "账户服务响应异常(")) << past.error();
  // Past the bound, the two commands differ: account_status fails with the reply text, while
  // works_meta succeeds and reports an empty store.
  auto meta_past = f.invoke("works_meta");
  ASSERT_TRUE(meta_past) << meta_past.error();
  EXPECT_EQ(meta_past->dump(), R"({"has_works":false,"size":0})") << "an unreadable reply counts as an empty store";
  EXPECT_TRUE(f.running());
}

// Reads VmHWM, the peak resident set in kB, from Linux's /proc/<pid>/status. std::stol skips the
// spaces after the colon and stops at " kB". Returns -1 if the file cannot be read or has no such
// line.
long peak_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST(AccountFaults, AnEndlessRosterBodyEndsWithAnErrorAndTheClientGrowsByLessThan64MiB) {
  // The server sends a status and the start of a JSON array, then keeps the body going without
  // end.
  qm::test::ShapedReplyServer endless({200, R"({"classes":{"a":[)", qm::test::BodyShape::Endless});
  qm::test::TempDir root;
  // The client runs as its own process, so its peak RSS is measured apart from the test. All XDG
  // folders, TMPDIR and HOME sit under a temporary root.
  qm::test::DriverProcess d({"--account-base", endless.base_url(), "--relay-base", endless.base_url() + "/v1",
                             "--resource-dir", root.path().string()},
                            {{"XDG_CONFIG_HOME", (root / "config").string()},
                             {"XDG_DATA_HOME", (root / "data").string()},
                             {"XDG_STATE_HOME", (root / "state").string()},
                             {"TMPDIR", root.path().string()},
                             {"HOME", (root / "home").string()}});
  using Json = nlohmann::ordered_json;
  // A first command settles startup work, so the baseline peak is taken before the roster call and
  // does not count it.
  d.send({{"id", 1}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  ASSERT_TRUE(d.reply(1)) << d.stderr_text();
  const long before = peak_rss_kib(d.pid());
  ASSERT_GT(before, 0);
  d.send({{"id", 2}, {"invoke", "roster"}, {"args", Json::object()}});
  // The roster reply must come as an error within 30 s even though the body never ends.
  auto r = d.reply(2, std::chrono::seconds(30));
  ASSERT_TRUE(r) << d.stderr_text();
  ASSERT_TRUE(r->contains("err")) << r->dump().substr(0, 200);
  EXPECT_TRUE(starts((*r)["err"].get<std::string>(), "账户服务响应异常(")) << (*r)["err"];
  const long after = peak_rss_kib(d.pid());
  std::cerr << "driver peak RSS: " << before / 1024 << " MiB before the roster, " << after / 1024 << " MiB after\n";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory is several times what the client touches;
  // a wider bound still catches a body kept without end (gigabytes).
  constexpr long kGrowthKiB = 512 * 1024;
#else
  // VmHWM is in KiB, so 64 * 1024 KiB is the 64 MiB growth bound the test name states.
  constexpr long kGrowthKiB = 64 * 1024;
#endif
  EXPECT_LT(after - before, kGrowthKiB);
  // Closing the driver's input lets it end. Exit code 0 shows it survived the endless body.
  d.close_input();
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(AccountFaults, ASlowServicePastTheFifteenSecondLimitsGivesUpOnBothCalls) {
  // roster and works_meta have 15 s client limits; the service holds both
  // replies until the test lets go, so the whole case lasts about 15 s.
  AccountStandIn account;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Makes a handler that blocks its server thread until release is set or 40 s pass, then returns
  // the canned reply. 40 s is longer than the 25 s pump below, so the client's own limit has to
  // end the call.
  auto hold = [&](CannedReply reply) {
    return [&, reply](const qm::test::RecordedRequest&) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(40), [&] { return release; });
      return reply;
    };
  };
  account.set_handler("GET", "/api/v1/roster", hold({200, R"({"classes":[]})"}));
  account.set_handler("GET", "/api/v1/works/meta", hold({200, R"({"size":5})"}));
  FaultShell f(at(account));
  f.save(kSaved);

  // Delivers a command through the shell the way a page would. The shared_ptr keeps the promise
  // alive inside the reply callback until it is fulfilled.
  auto ask = [&](const char* command, std::shared_ptr<std::promise<qm::platform::Reply>> p) {
    qm::platform::Invocation inv;
    inv.command = command;
    inv.window_label = "main";
    inv.url = "qm://app/index.html";
    inv.reply = [p](qm::platform::Reply r) { p->set_value(std::move(r)); };
    f.shell.deliver_invoke(std::move(inv));
  };
  auto roster = std::make_shared<std::promise<qm::platform::Reply>>();
  auto meta = std::make_shared<std::promise<qm::platform::Reply>>();
  auto rf = roster->get_future();
  auto mf = meta->get_future();
  ask("roster", roster);
  ask("works_meta", meta);
  // A zero-length wait only asks whether the future is ready; it never blocks.
  auto done = [](auto& fut) { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // pump_until runs the shell's loop on this thread for up to 25,000 ms. This leaves about 10 s of
  // slack over the 15 s client limits.
  bool both = f.shell.pump_until([&] { return done(rf) && done(mf); }, 25000);
  {
    // Release comes before any assertion, so the held handlers return now whether or not the
    // checks below pass, rather than at their 40 s wait limit.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(both) << "a call outlived its 15 s limit";
  auto r = rf.get();
  ASSERT_FALSE(r);
  // A roster timeout reads as a connection failure.
  EXPECT_TRUE(starts(r.error(), "无法连接账户服务,请检查网络后重试(")) << r.error();
  auto m = mf.get();
  ASSERT_TRUE(m) << m.error();
  // A works_meta timeout reads as an empty store rather than an error.
  EXPECT_EQ(m->dump(), R"({"has_works":false,"size":0})");
  EXPECT_TRUE(f.running());
}

TEST(AccountFaults, BrokenWorksDownloadsLeaveTheDeskWhereItWasOrInItsBackup) {
  struct Case {
    const char* name;
    CannedReply reply;
    std::vector<std::string> heads;
    bool desk_in_place;  // else it is in archived/_replaced_*
  } cases[] = {
      {"cut body", {200, std::string(256 * 1024, 'w'), "application/zip", {}, false, true}, {"读取作品数据失败:"}, true},
      // The stand-in drops the connection after a 500 status line: the status
      // came, so this is a refusal without a readable reason.
      {"dropped after its status", {200, "PK", "application/zip", {}, true}, {"取回宝贝失败:下载失败,请稍后重试"}, true},
      {"html error page", {500, "<html>oops</html>", "text/html"}, {"取回宝贝失败:下载失败,请稍后重试"}, true},
      {"empty box", {404, R"({"error":"none"})"}, {"百宝箱是空的,还没有宝贝上传过"}, true},
      {"not a zip", {200, "this is not a zip at all", "application/zip"}, {"作品包不是有效 zip:"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStandIn account;
    account.set_reply("GET", "/api/v1/works/download", c.reply);
    FaultShell f(at(account));
    f.save(kSaved);
    // The harness home holds settings.yaml and the desk under workspace. Each case checks the old
    // page afterwards, either in place or in an archived backup.
    fs::path home = f.app->folders.data_dir / "qel-home";
    qm::test::write_file(home / "settings.yaml", "ui: {}\n");
    qm::test::write_file(home / "workspace/old/index.html", "<p>old work</p>");
    const std::string before = f.config_bytes();
    auto r = f.invoke("works_download");
    ASSERT_FALSE(r) << r->dump();
    bool matched = false;
    for (const auto& h : c.heads) matched = matched || starts(r.error(), h);
    EXPECT_TRUE(matched) << r.error();
    if (c.desk_in_place) {
      EXPECT_EQ(qm::test::read_file(home / "workspace/old/index.html"), "<p>old work</p>");
    } else {
      bool kept = false;
      std::error_code ec;
      // The error_code overload yields an empty range if archived is missing. kept then stays
      // false and the expectation fails instead of throwing.
      for (const auto& e : fs::directory_iterator(home / "archived", ec))
        kept = kept || qm::test::read_file(e.path() / "workspace/old/index.html") == "<p>old work</p>";
      EXPECT_TRUE(kept);
    }
    // The staging zip must be gone after every failure, including the ones that fail before
    // unpacking.
    EXPECT_FALSE(fs::exists(qm::works::works_zip_temp_path(*f.app))) << "staging zip left behind";
    EXPECT_EQ(f.config_bytes(), before);
    EXPECT_TRUE(f.running());
  }
}

// A desk in the harness home that a failed deploy must not touch.
fs::path lay_previous_desk(const qm::core::App& app) {
  fs::path home = app.folders.data_dir / "qel-home";
  qm::test::write_file(home / "workspace/old/index.html", "<p>old work</p>");
  return home;
}

// Nothing half-deployed: no runtime data folder, and the client says so.
void expect_no_package(FaultShell& f) {
  // An ASSERT in a void helper returns only from the helper; the calling test continues.
  auto ready = f.invoke("qel_data_ready");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, false);
  // The deploy target under data_dir must not exist at all, not even partly written.
  EXPECT_FALSE(fs::exists(f.app->folders.data_dir / "QEL Client" / "qel-data"));
}

TEST(PackageFaults, AHostCuttingTheBodyDeploysNothingAndKeepsTheDesk) {
  // A 1 MiB body that the host cuts off partway through.
  std::string package(1u << 20, 'z');
  qm::test::PackageServer host(package, qm::test::PackageServer::Mode::CutOff);
  AccountStandIn account;
  FaultShell f(at(account, host.base_url()));
  f.save(kSaved);
  fs::path home = lay_previous_desk(*f.app);
  const std::string before = f.config_bytes();
  auto r = f.invoke("download_qel_data");
  ASSERT_FALSE(r) << r->dump();
  EXPECT_TRUE(starts(r.error(), "下载中断:")) << r.error();
  expect_no_package(f);
  EXPECT_EQ(qm::test::read_file(home / "workspace/old/index.html"), "<p>old work</p>");
  EXPECT_EQ(f.config_bytes(), before);
  EXPECT_TRUE(f.running());
}

TEST(DiskFaults, AFullDiskDuringThePackageDeployDeploysNothingAndKeepsTheDesk) {
  qm::test::TempDir src;
  fs::path zip = src / "pkg.zip";
  // A 3 MiB incompressible member keeps the deployed size above the 2 MiB disk whatever
  // compression the zip uses.
  qm::test::write_zip(zip, {{"apps/cli/src/bin.ts", "// new\n"}, {"blob.bin", qm::test::incompressible(3u << 20)}});
  qm::test::PackageServer host(zip);
  AccountStandIn account;
  FaultShell f(at(account, host.base_url()));
  qm::test::SmallDisk disk(f.app->folders.data_dir, "2m");
  // SmallDisk may be unavailable where it cannot be mounted. The test is then skipped with its
  // reason rather than failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  f.save(kSaved);
  fs::path home = lay_previous_desk(*f.app);
  const std::string before = f.config_bytes();
  auto r = f.invoke("download_qel_data");
  ASSERT_FALSE(r) << r->dump();
  // Only a non-empty text is required, since the failing step's text may vary; it is printed for
  // inspection.
  EXPECT_FALSE(r.error().empty());
  std::cerr << "full disk during deploy: " << r.error() << "\n";
  expect_no_package(f);
  EXPECT_EQ(qm::test::read_file(home / "workspace/old/index.html"), "<p>old work</p>");
  EXPECT_EQ(f.config_bytes(), before);
  EXPECT_TRUE(f.running());
}

TEST(DiskFaults, AFullDiskDuringTheWorksTransferGivesTheStagingTextAndKeepsTheDesk) {
  AccountStandIn account;
  // 3 MiB of incompressible data cannot fit on the 1 MiB temp disk, so the staging write itself
  // fails with ENOSPC.
  account.set_reply("GET", "/api/v1/works/download", {200, qm::test::incompressible(3u << 20, 9), "application/zip"});
  FaultShell f(at(account));
  qm::test::SmallDisk disk(f.app->folders.temp_dir, "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  f.save(kSaved);
  fs::path home = f.app->folders.data_dir / "qel-home";
  qm::test::write_file(home / "settings.yaml", "ui: {}\n");
  qm::test::write_file(home / "workspace/old/index.html", "<p>old work</p>");
  auto r = f.invoke("works_download");
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), "暂存作品包失败:" + qm::base::os_error_text(ENOSPC));
  EXPECT_EQ(qm::test::read_file(home / "workspace/old/index.html"), "<p>old work</p>");
  // No archived folder means the desk was never moved, because the failure came before the unpack
  // step.
  EXPECT_FALSE(fs::exists(home / "archived"));
  // Any quillmoth-works- file left in the temp folder would be a leftover partial download.
  for (const auto& e : fs::directory_iterator(f.app->folders.temp_dir))
    EXPECT_FALSE(starts(e.path().filename().string(), "quillmoth-works-")) << e.path();
  EXPECT_TRUE(f.running());
}

TEST(DiskFaults, AFullDiskDuringTheWorksUnpackKeepsThePreviousDeskInItsBackup) {
  qm::test::TempDir src;
  fs::path zip = src / "works.zip";
  // The zip is staged in the unlimited temp folder. Unpacking its 3 MiB member then fills the 2
  // MiB data disk.
  qm::test::write_zip(zip, {{"workspace/", ""}, {"workspace/big.bin", qm::test::incompressible(3u << 20, 7)}});
  AccountStandIn account;
  account.set_reply("GET", "/api/v1/works/download", {200, qm::test::read_file(zip), "application/zip"});
  FaultShell f(at(account));
  qm::test::SmallDisk disk(f.app->folders.data_dir, "2m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  f.save(kSaved);
  fs::path home = f.app->folders.data_dir / "qel-home";
  qm::test::write_file(home / "settings.yaml", "ui: {}\n");
  qm::test::write_file(home / "workspace/old/index.html", "<p>old work</p>");
  const std::string before = f.config_bytes();
  auto r = f.invoke("works_download");
  ASSERT_FALSE(r) << r->dump();
  EXPECT_FALSE(r.error().empty());
  std::cerr << "full disk during unpack: " << r.error() << "\n";
  bool kept = false;
  std::error_code ec;
  // kept is assigned, not OR-ed, so the last matching _replaced_ entry decides the result.
  for (const auto& e : fs::directory_iterator(home / "archived", ec))
    if (starts(e.path().filename().string(), "_replaced_") && fs::exists(e.path() / "workspace/old/index.html"))
      kept = qm::test::read_file(e.path() / "workspace/old/index.html") == "<p>old work</p>";
  EXPECT_TRUE(kept) << "the previous desk is not in archived/_replaced_*";
  EXPECT_EQ(f.config_bytes(), before);
  EXPECT_TRUE(f.running());
}

// Calls invoke_handler directly, not through the shell's queue. It returns true only if the
// handler accepted the call and replied exactly once before returning. status is written only for
// a successful reply with a string "status".
bool app_state_answers(qm::core::App& app, std::string* status) {
  qm::platform::Invocation inv;
  inv.command = "get_app_state";
  inv.window_label = "main";
  int replies = 0;
  inv.reply = [&](qm::platform::Reply r) {
    ++replies;
    if (r && (*r)["status"].is_string()) *status = (*r)["status"].get<std::string>();
  };
  return qm::app::invoke_handler(app, inv) && replies == 1;
}

TEST(HarnessFaults, AHarnessDyingAtStartShowsItsTextAndKeepsConfig) {
  qm::test::TestApp t;
  qm::test::StandinHarness h(t);
  // With this variable set, the standin harness process exits early. restart_qel still reports
  // success, because the exit happens after the start.
  qm::test::EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");
  const std::string before = qm::test::read_file(t.app->folders.config_dir / "config.json");
  auto started = qm::harness::restart_qel(*t.app);
  ASSERT_TRUE(started) << started.error();
  std::string status;
  // Polls for up to 20 s until the app state shows the unexpected-exit error status.
  EXPECT_TRUE(qm::test::wait_until([&] { return app_state_answers(*t.app, &status) && status == "error:QEL 进程意外退出"; },
                                   std::chrono::seconds(20)))
      << status;
  EXPECT_EQ(qm::test::read_file(t.app->folders.config_dir / "config.json"), before);
}

TEST(HarnessFaults, AHarnessKilledAfterReadyLeavesTheClientAbleToRestartIt) {
  qm::test::TestApp t;
  qm::test::StandinHarness h(t);
  ASSERT_TRUE(qm::harness::restart_qel(*t.app));
  ASSERT_TRUE(qm::test::wait_until([&] { return t.app->state.get_status() == qm::core::RunStatus::ready(); },
                                   std::chrono::seconds(30)));
  auto record = h.wait_record();
  ASSERT_TRUE(record);
  // The harness record holds the child's pid, which is killed directly with SIGKILL.
  int pid = (*record)["pid"].get<int>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the harness port stops answering, so the state check below runs after the child is
  // gone.
  ASSERT_TRUE(qm::test::wait_until([&] { return !qm::harness::probe_qel_port(h.port); }));
  std::string status;
  EXPECT_TRUE(app_state_answers(*t.app, &status));
  // A child that ends after it was ready leaves the status as it was.
  EXPECT_EQ(status, "ready");
  const std::string before = qm::test::read_file(t.app->folders.config_dir / "config.json");
  // The page's restart brings it back.
  fs::remove(h.record);
  // A second restart on the same app must bring the harness back to ready and answering on its
  // port.
  ASSERT_TRUE(qm::harness::restart_qel(*t.app));
  EXPECT_TRUE(qm::test::wait_until([&] { return t.app->state.get_status() == qm::core::RunStatus::ready(); },
                                   std::chrono::seconds(30)));
  EXPECT_TRUE(qm::harness::probe_qel_port(h.port));
  // Neither the kill nor the restart may change config.json.
  EXPECT_EQ(qm::test::read_file(t.app->folders.config_dir / "config.json"), before);
}

}  // namespace
