// The whole road through the headless driver against the local stand-ins:
// install, roster, PIN login with the stand-in harness run by real node, the
// credit display, works up and down, publishing and finishing the class.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <atomic>
#include <fstream>

#include "platform/process/process.h"

#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qm::test::DriverProcess;

// quillmoth-standins on a free port, with the stand-in harness as its package.
class StandIns {
 public:
  StandIns() {
    qm::platform::SpawnSpec spec;
    spec.program = std::string(QM_BINARY_DIR) + "/tests/quillmoth-standins";
    spec.args = {"--harness-dir", qm::test::standin_source_dir().string(), "--port", "0"};
    spec.cwd = QM_BINARY_DIR;
    auto child = qm::platform::spawn_child(spec, [this](const qm::platform::ChildEvent& e) {
      if (e.kind == qm::platform::ChildEventKind::Stdout && e.data.starts_with("READY ")) port_ = std::stoi(e.data.substr(6));
    });
    if (child) child_ = std::move(*child);
    qm::test::wait_until([this] { return port_ > 0; }, std::chrono::seconds(30));
  }
  ~StandIns() {
    if (child_) (void)child_->kill();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::unique_ptr<qm::platform::ChildProcess> child_;
  std::atomic<int> port_{0};
};

bool is_create_of(const Json& l, const char* label) {
  return l.value("window", "") == label && l.value("op", "") == "create";
}

TEST(WholeRoad, InstallSignInCreditsWorksAndFinishThroughTheDriver) {
  StandIns standins;
  ASSERT_GT(standins.port(), 0) << "quillmoth-standins did not start";
  qm::test::TempDir root;
  auto resources = root / "resources";
  fs::create_directories(resources);
  fs::create_symlink(QM_NODE_BIN, resources / "node");
  auto harness_port = qm::test::free_port();
  auto config_dir = root / "config/com.tesk.qelclient";
  qm::test::write_file(config_dir / "config.json",
                       "{\n  \"token\": \"\",\n  \"server\": \"" + standins.url() + "/v1\",\n  \"port\": " +
                           std::to_string(harness_port) + ",\n  \"child_id\": null,\n  \"name\": null\n}");

  DriverProcess d({"--account-base", standins.url(), "--relay-base", standins.url() + "/v1", "--download-host",
                   standins.url(), "--resource-dir", resources.string()},
                  {{"XDG_CONFIG_HOME", (root / "config").string()},
                   {"XDG_DATA_HOME", (root / "data").string()},
                   {"XDG_STATE_HOME", (root / "state").string()},
                   {"TMPDIR", root.path().string()},
                   {"HOME", (root / "home").string()}});
  int id = 0;
  auto call = [&](const char* name, Json args = Json::object()) {
    d.send({{"id", ++id}, {"invoke", name}, {"args", args}});
    auto r = d.reply(id, std::chrono::seconds(60));
    EXPECT_TRUE(r) << name << " got no reply; stderr:\n" << d.stderr_text();
    return r.value_or(Json{{"err", "no reply"}});
  };

  // Install.
  EXPECT_EQ(call("qel_data_ready")["ok"], false);
  auto dl = call("download_qel_data");
  ASSERT_FALSE(dl.contains("err")) << dl.dump();
  EXPECT_TRUE(d.wait_for([](const Json& l) {
    return l.value("event", "") == "qel-download-progress" && l["payload"].value("stage", "") == "done";
  }));
  EXPECT_EQ(call("qel_data_ready")["ok"], true);

  // Sign in with the roster and a PIN; the harness starts and window qel opens.
  auto roster = call("roster");
  ASSERT_TRUE(roster["ok"]["classes"].contains("彩虹班")) << roster.dump();
  EXPECT_EQ(call("pin_login", {{"childId", 101}, {"pin", "0000"}})["err"], "口令不对,再试一次,或请老师帮忙重置");
  auto login = call("pin_login", {{"childId", 101}, {"pin", "1234"}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  auto qel = d.wait_for([](const Json& l) { return is_create_of(l, "qel"); }, std::chrono::seconds(60));
  ASSERT_TRUE(qel) << d.stderr_text();
  EXPECT_EQ((*qel)["url"], "http://127.0.0.1:" + std::to_string(harness_port) + "/");
  EXPECT_EQ((*qel)["title"], "Quillmoth 学习助手");
  EXPECT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "hide"; }));
  EXPECT_EQ(call("get_app_state")["ok"]["status"], "ready");

  // The credit watcher, one wait after start-up: tray text, title of qel and the low-balance tip.
  d.send({{"advance", 60}});
  EXPECT_TRUE(d.wait_for([](const Json& l) { return l.value("tray", "") == "balance" && l["text"] == "积分余额:300(至 2027-06-30)"; }))
      << [&] {
           std::string all;
           for (const auto& l : d.lines()) all += l.dump() + "\n";
           return all + d.stderr_text();
         }();
  EXPECT_TRUE(d.wait_for([](const Json& l) {
    return l.value("window", "") == "qel" && l.value("op", "") == "title" &&
           l["text"] == "Quillmoth 学习助手 · 小明 · 积分 300";
  }));
  EXPECT_TRUE(d.wait_for([](const Json& l) { return is_create_of(l, "status-tip"); }));

  // Works: a work on the desk goes up, is published, and comes back.
  auto home = root / "data/com.tesk.qelclient/qel-home";
  qm::test::write_file(home / "workspace/My Game/index.html", "<h1>hi</h1>");
  EXPECT_EQ(call("has_local_work")["ok"], true);
  auto up = call("works_upload");
  ASSERT_TRUE(up.contains("ok")) << up.dump();
  EXPECT_GT(up["ok"]["size"].get<int>(), 0);
  EXPECT_EQ(call("works_meta")["ok"]["has_works"], true);
  auto pub = call("works_publish", {{"dir", "My Game"}, {"title", " 我的游戏 "}});
  ASSERT_TRUE(pub.contains("ok")) << pub.dump();
  EXPECT_EQ(pub["ok"]["slug"], "my-game");
  EXPECT_EQ(pub["ok"]["url"], standins.url() + "/p/my-game/");
  auto down = call("works_download");
  ASSERT_TRUE(down.contains("ok")) << down.dump();
  EXPECT_EQ(qm::test::read_file(home / "workspace/My Game/index.html"), "<h1>hi</h1>");

  // The tray upload reports through works-uploaded.
  d.send({{"menu", "upload"}});
  auto uploaded = d.wait_for([](const Json& l) { return l.value("event", "") == "works-uploaded"; });
  ASSERT_TRUE(uploaded);
  EXPECT_EQ((*uploaded)["payload"]["ok"], true);

  // Finishing the class uploads, stops the harness, archives the desk and signs out.
  auto finish = call("finish_class");
  ASSERT_TRUE(finish.contains("ok")) << finish.dump();
  EXPECT_TRUE(fs::exists(home / "archived/101/workspace/My Game/index.html"));
  auto state = call("get_app_state")["ok"];
  EXPECT_EQ(state["setup_done"], false);
  EXPECT_EQ(state["status"], "idle");
  auto saved = qm::test::read_file(config_dir / "config.json");
  EXPECT_NE(saved.find("\"token\": \"\""), std::string::npos) << saved;

  // A check that may still be in flight when the input ends shows nothing after the exit.
  d.send({{"advance", 60}});
  d.close_input();
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.lines().back(), (Json{{"exit", 0}}));
}

}  // namespace
