// Many things at once: commands in flight through the dispatcher, config.json
// saved and loaded from several threads, harness restarts under polling.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/dispatcher.h"
#include "core/app_config.h"
#include "harness/commands.h"
#include "harness/process.h"
#include "support/account_standin.h"
#include "support/fault_shell.h"
#include "support/harness_fixture.h"

// ThreadSanitizer sees the system's cpp-httplib (built without it) hand
// requests between its own pool threads without the synchronisation it used;
// those reports are about the test stand-ins' server, never the client, which
// does not use httplib. Only read by a ThreadSanitizer build.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

namespace {

using qm::core::AppConfig;
using qm::test::AccountStandIn;
using qm::test::CannedReply;
using qm::test::FaultShell;

TEST(LoadDispatcher, FiveHundredCommandsInFlightAreEachAnsweredExactlyOnce) {
  AccountStandIn account;
  account.set_reply("GET", "/api/v1/status", {200, R"({"activated":true,"credit_balance":12,"name":"小明"})"});
  account.set_reply("GET", "/api/v1/works/meta", {200, R"({"size":2048})"});
  FaultShell f(qm::test::loopback_settings(account.base_url(), account.base_url() + "/v1", account.base_url()));
  f.save(AppConfig{"sk-qm-load", "", 1, 7, "小明"});

  struct Kind {
    const char* command;
    const char* args;
  };
  const std::array<Kind, 5> kinds = {{{"get_app_state", "{}"},
                                      {"works_meta", "{}"},
                                      {"account_status", "{}"},
                                      {"has_local_work", "{}"},
                                      // Refused by the dispatcher's argument reader: a start of the
                                      // harness (a config and settings rewrite each) would make this
                                      // a test of the disk, not of the dispatcher.
                                      {"save_setup", R"({"token":7,"server":null,"port":1})"}}};
  constexpr int kCalls = 500;
  constexpr int kFeeders = 5;
  std::array<std::atomic<int>, kCalls> answers{};
  std::array<std::atomic<bool>, kCalls> ok{};
  std::mutex mu;
  std::vector<std::string> odd;  // replies that are not what their command gives
  std::atomic<int> total{0};

  // Several threads hand calls over at once; they queue for the main thread.
  std::vector<std::thread> feeders;
  for (int t = 0; t < kFeeders; ++t) {
    feeders.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += kFeeders) {
        const Kind& k = kinds[i % kinds.size()];
        qm::platform::Invocation inv;
        inv.command = k.command;
        inv.args = qm::platform::OrderedJson::parse(k.args);
        inv.window_label = "main";
        inv.url = "qm://app/index.html";
        inv.reply = [&, i, k](qm::platform::Reply r) {
          answers[i].fetch_add(1);
          bool good = false;
          std::string c = k.command;
          if (c == "get_app_state") good = r && r->is_object() && r->contains("status");
          if (c == "works_meta") good = r && (*r)["size"] == 2048 && (*r)["has_works"] == true;
          if (c == "account_status") good = r && (*r)["credit_balance"] == 12;
          if (c == "has_local_work") good = r && r->is_boolean();
          if (c == "save_setup") good = !r && !r.error().empty();  // a text, never a hang
          ok[i] = good;
          if (!good) {
            std::lock_guard lock(mu);
            odd.push_back(c + ": " + (r ? r->dump() : r.error()));
          }
          total.fetch_add(1);
        };
        f.shell.deliver_invoke(std::move(inv));
      }
    });
  }
  for (auto& t : feeders) t.join();
  // Generous: a loaded two-core machine under a sanitizer is many times slower.
  ASSERT_TRUE(f.shell.pump_until([&] { return total.load() >= kCalls; }, 180000))
      << "answered " << total.load() << " of " << kCalls;
  // Late duplicates would show up here.
  f.shell.pump_until([] { return false; }, 200);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i].load(), 1) << "call " << i;
  std::lock_guard lock(mu);
  EXPECT_TRUE(odd.empty()) << odd.size() << " odd replies, first: " << odd.front();
  EXPECT_EQ(account.requests_to("/api/v1/status").size(), kCalls / kinds.size());
  EXPECT_TRUE(f.running());
  auto config = qm::core::load_config(*f.app);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->token, "sk-qm-load");
}

TEST(LoadConfigFile, ConcurrentSavesAndLoadsNeverSeeATornFile) {
  qm::test::TestApp t;
  constexpr int kWriters = 4, kReaders = 4, kRounds = 150;
  std::atomic<int> failures{0}, loads{0};
  std::mutex mu;
  std::string first_failure;
  auto note = [&](const std::string& what) {
    failures.fetch_add(1);
    std::lock_guard lock(mu);
    if (first_failure.empty()) first_failure = what;
  };
  ASSERT_TRUE(qm::core::save_config(*t.app, AppConfig{"sk-qm-seed", "", 3080, std::nullopt, std::nullopt}));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Long names make a torn write visible as a JSON error.
        AppConfig c{"sk-qm-" + std::to_string(w) + "-" + std::to_string(i), "https://relay.example/v1",
                    static_cast<std::uint16_t>(1000 + w), static_cast<std::uint64_t>(i),
                    std::string(2000 + w * 100, static_cast<char>('a' + w))};
        if (auto s = qm::core::save_config(*t.app, c); !s) note("save: " + s.error());
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 2; ++i) {
        auto c = qm::core::load_config(*t.app);
        loads.fetch_add(1);
        if (!c) {
          note("load: " + c.error());
          continue;
        }
        if (c->token == "sk-qm-seed") continue;
        // Every record read is one some writer wrote whole.
        int w = c->port - 1000;
        if (w < 0 || w >= kWriters || !c->name || c->name->size() != static_cast<std::size_t>(2000 + w * 100) ||
            c->token.rfind("sk-qm-" + std::to_string(w) + "-", 0) != 0)
          note("mixed record: port " + std::to_string(c->port) + " token " + c->token);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(loads.load(), kReaders * kRounds * 2);
  // No temporary file is left beside config.json.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.app->folders.config_dir))
    if (e.path().filename() != "config.json" && e.path().extension() != ".key" && e.is_regular_file() &&
        e.path().filename().string().find("config") != std::string::npos)
      ++files;
  EXPECT_EQ(files, 0);
}

TEST(LoadHarness, RepeatedRestartsWhilePollingEndReadyWithEveryPollAnswered) {
  qm::test::TestApp t;
  qm::test::StandinHarness h(t);
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0}, bad{0};
  std::thread poller([&] {
    while (!stop.load()) {
      qm::platform::Invocation inv;
      inv.command = "get_app_state";
      inv.window_label = "main";
      std::atomic<int> replies{0};
      bool shaped = false;
      inv.reply = [&](qm::platform::Reply r) {
        replies.fetch_add(1);
        shaped = r && r->is_object() && (*r)["status"].is_string();
      };
      EXPECT_TRUE(qm::app::invoke_handler(*t.app, inv));
      if (replies.load() != 1 || !shaped) bad.fetch_add(1);
      polls.fetch_add(1);
    }
  });
  constexpr int kRestarts = 5;
  for (int i = 0; i < kRestarts; ++i) {
    auto started = qm::harness::restart_qel(*t.app);
    ASSERT_TRUE(started) << started.error();
    // Every other restart comes before the previous start was ready.
    if (i % 2 == 1) {
      ASSERT_TRUE(qm::test::wait_until([&] { return t.app->state.get_status() == qm::core::RunStatus::ready(); },
                                        std::chrono::seconds(30)));
    }
  }
  bool ready = qm::test::wait_until([&] { return t.app->state.get_status() == qm::core::RunStatus::ready(); },
                                    std::chrono::seconds(30));
  stop = true;
  poller.join();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(qm::harness::probe_qel_port(h.port));
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
