// Every desk survives an interruption at any step boundary. The driver is
// killed at a named point (QM_CRASH_AT), started again and the command is
// repeated as a user would; then the bytes of every file show that each desk
// that existed before is whole in the home or below "archived", the service
// never received a zip with fewer files than the desk held, and no temporary
// file is left. A second table fails one save (QM_FAIL_AT) instead.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "support/account_standin.h"
#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qm::test::DriverProcess;
using Json = nlohmann::ordered_json;
using Files = std::map<std::string, std::string>;  // path below the desk → bytes

// Two JSONL lines: a header with the session id and its working folder, then one event named after
// the id. The fetch check finds the log by that event after the header is rewritten.
std::string session_log(const std::string& id, const std::string& cwd) {
  return R"({"id":")" + id + R"(","cwd":")" + cwd + "\"}\n{\"event\":\"" + id + "\"}\n";
}

// Builds a zip in memory with one entry per pair, in the map's sorted order. zip_source_keep keeps
// the buffer alive past zip_close, which writes the archive into it, and the written bytes are
// then read back. If the buffer cannot be stated or opened, the result is empty.
std::string zip_of(const Files& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(buf);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : files) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(buf, &st) == 0 && zip_source_open(buf) == 0) {
    out.resize(st.size);
    zip_source_read(buf, out.data(), st.size);
    zip_source_close(buf);
  }
  zip_source_free(buf);
  return out;
}

// -1 when the bytes are no zip.
long zip_entry_count(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // On failure the archive never took the source, so it is freed here; on success zip_discard
  // closes without writing and releases the source with the archive.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return -1;
  }
  long n = static_cast<long>(zip_get_num_entries(za, 0));
  zip_discard(za);
  return n;
}

// The error_code overloads turn a missing folder into an empty map instead of an exception. Only
// regular files count, keyed by their path below dir.
Files files_below(const fs::path& dir) {
  Files out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = qm::test::read_file(it->path());
  }
  return out;
}

// The desk folders of a home or an archive folder.
Files desk_at(const fs::path& dir) {
  // Only the three desk folders are gathered, so settings and storage files in the home never
  // count as desk content.
  Files out;
  for (const char* d : {"workspace", "sessions", "pastes"})
    for (const auto& [rel, data] : files_below(dir / d)) out[std::string(d) + "/" + rel] = data;
  return out;
}

// Every desk file must be present with the same bytes. Extra files are allowed, and an empty desk
// is held by any place.
bool holds_all(const Files& place, const Files& desk) {
  for (const auto& [rel, data] : desk) {
    auto it = place.find(rel);
    if (it == place.end() || it->second != data) return false;
  }
  return true;
}

struct World {
  qm::test::TempDir root;
  qm::test::AccountStandIn account;
  // env() points XDG_CONFIG_HOME and XDG_DATA_HOME at root/config and root/data, the folders these
  // two paths lie in.
  fs::path config_file = root / "config/com.tesk.qelclient/config.json";
  fs::path home = root / "data/com.tesk.qelclient/qel-home";
  Files desk_a, desk_b, stored;

  World() {
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "res");
    desk_a = {{"workspace/game/index.html", "<h1>A</h1>"},
              {"workspace/notes.md", "a notes"},
              {"sessions/--p--/s1/session.jsonl", session_log("s1", home.string() + "/workspace")},
              {"pastes/clip.txt", "a clip"}};
    desk_b = {{"workspace/b.txt", "b"}, {"sessions/--q--/s2/session.jsonl", session_log("s2", home.string() + "/workspace")},
              {"pastes/b.txt", "b clip"}};
    // Fetched from another machine: its log is re-anchored here.
    stored = {{"workspace/fetched/a.txt", "fa"},
              {"workspace/fetched/b.txt", "fb"},
              {"sessions/--D-old-qel-home-workspace--/s9/session.jsonl", session_log("s9", "D:\\\\old\\\\qel-home\\\\workspace")},
              {"pastes/f.txt", "fp"}};
    // A PIN login answers as child 2 with this service as base_url, every upload succeeds and
    // every download returns the stored desk.
    account.set_reply("POST", "/api/v1/pin-login",
                      {200, R"({"token":"tok-2","child_id":2,"name":"二","base_url":")" + account.base_url() + "/v1\"}"});
    account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
    account.set_reply("GET", "/api/v1/works/download", {200, zip_of(stored), "application/zip"});
    // Child 1 signed in, the token still in clear: the first save makes the key.
    qm::test::write_file(config_file, "{\n  \"token\": \"tok-1\",\n  \"server\": \"" + account.base_url() +
                                          "/v1\",\n  \"port\": 1,\n  \"child_id\": 1,\n  \"name\": \"一\"\n}");
    for (const auto& [rel, data] : desk_a) qm::test::write_file(home / rel, data);
    for (const auto& [rel, data] : desk_b) qm::test::write_file(home / "archived/2" / rel, data);
    qm::test::write_file(home / "settings.yaml", "{}\n");
    // The stored workspace path names this home's workspace folder.
    qm::test::write_file(home / "storages/workspace.json",
                         R"({"tables":{"workspaces":{"w":{"path":")" + home.string() + R"(/workspace"}}}})");
  }

  std::vector<std::string> args() const {
    return {"--account-base", account.base_url(), "--relay-base", account.base_url() + "/v1", "--resource-dir",
            (root / "res").string()};
  }
  // The XDG folders, TMPDIR and HOME are all placed below root, and extra pairs are appended after
  // them.
  std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> more) const {
    std::vector<std::pair<std::string, std::string>> e{{"XDG_CONFIG_HOME", (root / "config").string()},
                                                       {"XDG_DATA_HOME", (root / "data").string()},
                                                       {"XDG_STATE_HOME", (root / "state").string()},
                                                       {"TMPDIR", (root / "tmp").string()},
                                                       {"HOME", (root / "home").string()}};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  // Parsing with exceptions off gives a discarded value for damaged text, so callers test
  // is_object instead of catching.
  Json config() const { return Json::parse(qm::test::read_file(config_file), nullptr, false); }

  // Every place a desk may be: the home and each archive folder.
  std::vector<std::pair<std::string, Files>> places() const {
    // The home is listed first, so whereabouts names it whenever it holds the desk, even if an
    // archive holds it too.
    std::vector<std::pair<std::string, Files>> out{{"home", desk_at(home)}};
    std::error_code ec;
    for (fs::directory_iterator it(home / "archived", ec), end; !ec && it != end; it.increment(ec))
      out.emplace_back("archived/" + it->path().filename().string(), desk_at(it->path()));
    return out;
  }

  // The first place holding every file of desk, or an empty string when none does, which the
  // checks read as a lost desk.
  std::string whereabouts(const Files& desk) const {
    for (const auto& [name, files] : places())
      if (holds_all(files, desk)) return name;
    return "";
  }

  // Any file or folder below root whose name matches a temporary or record pattern; after a sound
  // end the list must be empty.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("quillmoth-works-") || n.starts_with("quillmoth-publish-") || n.find(".tmp-") != std::string::npos ||
          n.ends_with(".part") || n == "desk-owner" || n == "fetch-pending" || n == "_replacing")
        out.push_back(fs::relative(e.path(), root.path()).string());
    }
    return out;
  }

  // The fewest entries any upload carried, or none without uploads.
  std::optional<long> fewest_uploaded() const {
    std::optional<long> fewest;
    for (const auto& r : account.requests_to("/api/v1/works/upload")) {
      long n = zip_entry_count(r.body);
      if (!fewest || n < *fewest) fewest = n;
    }
    return fewest;
  }
};

struct Operation {
  const char* name;
  Json command;
  std::vector<std::pair<std::string, std::string>> env;
};

// Each command is one JSON line; invoke adds the id and an empty args object where none is given.
const Operation kLogin{"login", {{"invoke", "pin_login"}, {"args", {{"childId", 2}, {"pin", "1234"}}}}, {}};
const Operation kFetch{"fetch", {{"invoke", "works_download"}}, {}};
const Operation kFinish{"finish", {{"invoke", "finish_class"}}, {}};
const Operation kUpload{"upload", {{"invoke", "works_upload"}}, {}};
const Operation kSetup{"setup", {{"invoke", "save_setup"}, {"args", {{"token", "tok-1b"}}}}, {}};

// A start counts once the driver reports the creation of its main window.
bool main_window_up(DriverProcess& d) {
  return d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "create"; })
      .has_value();
}

// Waits up to 60 s for the reply with this id and gives a null Json when none comes, which the
// callers' is_object checks reject.
Json invoke(DriverProcess& d, const Operation& op, int id) {
  Json line = op.command;
  line["id"] = id;
  if (!line.contains("args")) line["args"] = Json::object();
  d.send(line);
  auto reply = d.reply(id, std::chrono::seconds(60));
  return reply ? *reply : Json();
}

// What must hold after the retry, whatever point the first run died at.
void expect_sound_end(const World& w, const Operation& op, const std::string& title) {
  SCOPED_TRACE(title);
  // The checks every operation shares: no leftovers, desk A whole somewhere, no upload with fewer
  // entries than desk A's four files, and config.json still an object. Then each operation's own
  // end state is checked.
  EXPECT_EQ(w.leftovers(), std::vector<std::string>{});
  const std::string a = w.whereabouts(w.desk_a);
  EXPECT_NE(a, "") << "desk A is lost";
  if (auto fewest = w.fewest_uploaded()) {
    EXPECT_GE(*fewest, static_cast<long>(w.desk_a.size())) << "an emptier zip reached the service";
  }
  const Json config = w.config();
  ASSERT_TRUE(config.is_object()) << "config.json is damaged";
  const std::string name = op.name;
  if (name == "login") {
    EXPECT_NE(w.whereabouts(w.desk_b), "") << "desk B is lost";
    // After a login, child 1's desk must be filed under its own id and child 2's desk brought
    // home.
    EXPECT_EQ(a, "archived/1");
    EXPECT_EQ(w.whereabouts(w.desk_b), "home");
    EXPECT_EQ(config["child_id"], 2);
  } else if (name == "fetch") {
    // A fetch moves the previous desk into a _replaced_ backup and lays out the stored files.
    // Session logs are left out of the byte check because their headers are rewritten.
    EXPECT_TRUE(a.starts_with("archived/_replaced_")) << a;
    Files home = desk_at(w.home);
    for (const auto& [rel, data] : w.stored)
      if (!rel.starts_with("sessions/")) {
        EXPECT_EQ(home[rel], data) << rel;
      }
    int logs = 0;
    // Counting by the trailing event line, a log unpacked into two folders would count 2.
    for (const auto& [rel, data] : home) logs += rel.starts_with("sessions/") && data.ends_with("{\"event\":\"s9\"}\n");
    EXPECT_EQ(logs, 1) << "the fetched log, re-anchored once";
  } else if (name == "finish") {
    // Finishing archives desk A under child 1, clears the token and must have uploaded.
    EXPECT_EQ(a, "archived/1");
    EXPECT_EQ(config["token"], "");
    EXPECT_TRUE(w.fewest_uploaded().has_value());
  } else if (name == "upload") {
    EXPECT_EQ(a, "home");
    EXPECT_TRUE(w.fewest_uploaded().has_value());
  } else if (name == "setup") {
    EXPECT_EQ(a, "home");
    EXPECT_TRUE(config["token"].is_string());
  }
}

struct KillRow {
  const Operation& op;
  const char* point;  // "name" or "name#hit"
};

// The first run dies at the named point without any reply being read. A second start runs the
// retry command, by default the same one, and must close with status 0 before the end state is
// checked.
void kill_and_retry(const KillRow& row, const Operation* then = nullptr) {
  World w;
  const Operation& retry = then ? *then : row.op;
  const std::string title =
      std::string(row.op.name) + " killed at " + row.point + (then ? std::string(", then ") + then->name : "");
  SCOPED_TRACE(title);
  {
    DriverProcess d(w.args(), w.env({{"QM_CRASH_AT", row.point}}));
    ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
    Json line = row.op.command;
    line["id"] = 1;
    if (!line.contains("args")) line["args"] = Json::object();
    d.send(line);
    auto status = d.wait_exit(std::chrono::seconds(60));
    // 128 + 9 is the status the check takes for a death by signal 9; any other status means the
    // named point was never reached.
    ASSERT_EQ(status, 128 + 9) << "the point was not reached\n" << d.stderr_text();
  }
  {
    DriverProcess d(w.args(), w.env({}));
    ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
    Json reply = invoke(d, retry, 1);
    ASSERT_TRUE(reply.is_object()) << d.stderr_text();
    d.close_input();
    ASSERT_EQ(d.wait_exit(), 0);
  }
  expect_sound_end(w, retry, title);
}

TEST(KilledAtEveryStep, ALoginLosesNoDeskAndFilesEachUnderItsOwnChild) {
  // The points cover each step of the login's archive, owner mark, restore and config saves. A #n
  // suffix names a later hit of the same point.
  for (const char* p : {"archive_folder#1", "archive_folder#2", "archive_folder#3", "login_archived",
                        "replace:desk-owner", "owner_marked", "restore_folder#1", "restore_folder#2",
                        "login_restored", "replace:token.key", "replace:config.json", "login_saved",
                        "replace:config.json#2"})
    kill_and_retry({kLogin, p});
}

TEST(KilledAtEveryStep, AFetchWithReanchoringKeepsThePreviousDeskInABackup) {
  for (const char* p : {"fetch_downloaded", "fetch_staged", "archive_folder#1", "archive_folder#3",
                        "backup_gathered", "replace:fetch-pending", "fetch_marked", "fetch_backed_up", "unpack_entry#1",
                        "unpack_entry#3", "fetch_unpacked", "reanchor_part", "reanchor_log", "replace:workspace.json",
                        "fetch_reanchored"})
    kill_and_retry({kFetch, p});
}

// A user who finishes the class instead of fetching again: a half-unpacked
// fetch must not reach the service in place of the desk.
TEST(KilledAtEveryStep, AFinishAfterAnInterruptedFetchUploadsTheWholeDesk) {
  // Each kill leaves a fetch half done and the retry is a finish, so fewest_uploaded must still
  // count all of desk A.
  for (const char* p : {"replace:fetch-pending", "fetch_marked", "archive_folder#2", "backup_gathered",
                        "fetch_backed_up", "unpack_entry#2", "reanchor_part"})
    kill_and_retry({kFetch, p}, &kFinish);
}

TEST(KilledAtEveryStep, AFinishedClassIsResumedAndNeverUploadsAnEmptierDesk) {
  for (const char* p : {"zip_progress", "zip_packed", "finish_packed", "finish_uploaded", "finish_stopped",
                        "archive_folder#1", "archive_folder#2", "finish_archived", "replace:config.json",
                        "finish_saved"})
    kill_and_retry({kFinish, p});
}

TEST(KilledAtEveryStep, AnUploadOrASaveLeavesNoTemporaryFileAfterTheNextStart) {
  for (KillRow row : {KillRow{kUpload, "zip_progress"}, KillRow{kUpload, "zip_packed"}, KillRow{kUpload, "upload_packed"},
                      KillRow{kUpload, "upload_sent"}, KillRow{kSetup, "replace:token.key"},
                      KillRow{kSetup, "replace:config.json"}, KillRow{kSetup, "replace:config.json#2"}})
    kill_and_retry(row);
}

// settings.yaml is written by a harness start, here the autostart.
TEST(KilledAtEveryStep, ASettingsSaveLeavesItsFileWholeAndNoTemporary) {
  World w;
  fs::create_symlink(QM_NODE_BIN, w.root / "res/node");
  qm::test::lay_out_standin_data(w.root / "qel-data");
  auto env = w.env({{"QUILLMOTH_AUTOSTART", "1"}, {"QEL_DEV_BASE", (w.root / "qel-data").string()}});
  {
    auto killed = env;
    killed.push_back({"QM_CRASH_AT", "replace:settings.yaml"});
    DriverProcess d(w.args(), killed);
    ASSERT_EQ(d.wait_exit(std::chrono::seconds(60)), 128 + 9) << d.stderr_text();
  }
  // A leftover here shows the kill fell inside the writer, so the clean list after the next start
  // proves that start removed it.
  EXPECT_NE(w.leftovers(), std::vector<std::string>{}) << "the kill left the writer's temporary";
  {
    DriverProcess d(w.args(), env);
    ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "qel" && l.value("op", "") == "create"; },
                           std::chrono::seconds(60)))
        << d.stderr_text();
    d.send({{"menu", "quit"}});
    ASSERT_EQ(d.wait_exit(), 0);
  }
  EXPECT_EQ(w.leftovers(), std::vector<std::string>{});
  // The rewritten settings.yaml carries the expected relay entry in place of the {} seed.
  EXPECT_NE(qm::test::read_file(w.home / "settings.yaml").find("nuvet-relay"), std::string::npos);
  EXPECT_EQ(w.whereabouts(w.desk_a), "home");
}

// One save refused (as by a folder that is not writable for one attempt),
// then the same command again in the same run.
TEST(ASaveRefusedOnce, LosesNoDeskAndTheRetrySucceeds) {
  struct Row {
    const Operation& op;
    const char* point;
  } rows[] = {
      {kLogin, "replace:config.json"},
      {kLogin, "replace:desk-owner"},
      {kFinish, "replace:config.json"},
      {kSetup, "replace:config.json"},
  };
  // Each row runs in one driver: the first invoke meets the refused save, and the second repeats
  // the same command in the same process.
  for (const auto& row : rows) {
    World w;
    const std::string title = std::string(row.op.name) + " with " + row.point + " refused once";
    SCOPED_TRACE(title);
    DriverProcess d(w.args(), w.env({{"QM_FAIL_AT", row.point}}));
    ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
    Json first = invoke(d, row.op, 1);
    ASSERT_TRUE(first.contains("err")) << first.dump();
    // A desk record names its step and file; config.json's save gives the bare text.
    const std::string refused = "Permission denied (os error 13)";
    // Only the desk-owner record's error names its step and its path in the config folder.
    if (std::string(row.point) == "replace:desk-owner") {
      EXPECT_EQ(first["err"], "台面记录失败(" + (w.config_file.parent_path() / "desk-owner").string() + "):" + refused);
    } else {
      EXPECT_EQ(first["err"], refused);
    }
    // The failed login gave the home back to the saved child at once.
    if (std::string(row.op.name) == "login") {
      EXPECT_EQ(w.whereabouts(w.desk_a), "home");
      EXPECT_EQ(w.whereabouts(w.desk_b), "archived/2");
      EXPECT_EQ(w.config()["child_id"], 1);
    }
    Json second = invoke(d, row.op, 2);
    ASSERT_TRUE(second.is_object()) << d.stderr_text();
    d.close_input();
    ASSERT_EQ(d.wait_exit(), 0);
    expect_sound_end(w, row.op, title);
  }
}

// The desk roads through the driver with what a harness could leave in its
// home, or a dead run in the client's folder.
TEST(ThroughTheDriver, APinLoginAfterALoginWithoutChildIdKeepsTheHomesDeskInABackup) {
  World w;
  // This config has no child_id, so the home's desk has no known owner, and the login must back it
  // up under _replaced_ instead of filing it under a child.
  qm::test::write_file(w.config_file, "{\n  \"token\": \"tok-1\",\n  \"server\": \"" + w.account.base_url() +
                                          "/v1\",\n  \"port\": 1\n}");
  DriverProcess d(w.args(), w.env({}));
  ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
  ASSERT_TRUE(invoke(d, kLogin, 1).is_object()) << d.stderr_text();
  d.close_input();
  ASSERT_EQ(d.wait_exit(), 0);
  EXPECT_TRUE(w.whereabouts(w.desk_a).starts_with("archived/_replaced_")) << w.whereabouts(w.desk_a);
  // The home must hold exactly desk B, with no file of desk A left beside it.
  EXPECT_EQ(desk_at(w.home), w.desk_b) << "the home holds child 2's desk and nothing of another";
  EXPECT_EQ(w.config()["child_id"], 2);
}

TEST(ThroughTheDriver, RecordsAHarnessOrADeadRunLeftNeverMoveADeskNorBlockACommand) {
  World w;
  const fs::path records = w.config_file.parent_path();
  // What the harness may write in its home is no record of the client's.
  qm::test::write_file(w.home / "desk-owner", "2");
  qm::test::write_file(w.home / "fetch-pending", "_replaced_1");
  qm::test::write_file(w.home / "archived/_replaced_1/workspace/old.txt", "old");
  // Folders where the client's records go.
  fs::create_directories(records / "desk-owner/x");
  fs::create_directories(records / "fetch-pending");
  {
    DriverProcess d(w.args(), w.env({}));
    ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
    d.close_input();
    ASSERT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(w.whereabouts(w.desk_a), "home") << d.stderr_text();
    EXPECT_EQ(w.whereabouts(w.desk_b), "archived/2");
    EXPECT_NE(d.stderr_text().find("台面记录不可信,已移开(" + (records / "desk-owner").string() + "):"),
              std::string::npos)
        << d.stderr_text();
  }
  // The folder is planted again before the fetch and again before the login, so each command meets
  // a bad record and must still complete.
  fs::create_directories(records / "desk-owner");
  DriverProcess d(w.args(), w.env({}));
  ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
  Json fetched = invoke(d, kFetch, 1);
  EXPECT_TRUE(fetched.contains("ok")) << fetched.dump();
  fs::create_directories(records / "desk-owner");
  invoke(d, kLogin, 2);
  d.close_input();
  ASSERT_EQ(d.wait_exit(), 0);
  EXPECT_TRUE(w.whereabouts(w.desk_a).starts_with("archived/_replaced_")) << w.whereabouts(w.desk_a);
  EXPECT_EQ(w.whereabouts(w.desk_b), "home");
  EXPECT_EQ(w.config()["child_id"], 2);
  // The existing backup _replaced_1 keeps its file, so the fetch's new backup must take another
  // name.
  EXPECT_EQ(qm::test::read_file(w.home / "archived/_replaced_1/workspace/old.txt"), "old");
}

TEST(ThroughTheDriver, AnArchiveThatIsALinkMovesNothingFromWhereItLeads) {
  World w;
  const fs::path elsewhere = w.root / "elsewhere";
  Files there;
  for (const char* d : {"workspace", "sessions", "pastes"}) there[std::string(d) + "/f.txt"] = d;
  for (const auto& [rel, data] : there) qm::test::write_file(elsewhere / rel, data);
  // archived/2 becomes a link to a folder outside the home that holds one file in each desk
  // folder.
  fs::remove_all(w.home / "archived/2");
  fs::create_directory_symlink(elsewhere, w.home / "archived/2");
  DriverProcess d(w.args(), w.env({}));
  ASSERT_TRUE(main_window_up(d)) << d.stderr_text();
  ASSERT_TRUE(invoke(d, kLogin, 1).is_object()) << d.stderr_text();
  Json uploaded = invoke(d, kUpload, 2);
  d.close_input();
  ASSERT_EQ(d.wait_exit(), 0);
  // The linked folder keeps all its files, the home receives none, and the upload that follows
  // carries a zip of 0 entries.
  EXPECT_EQ(desk_at(elsewhere), there) << "files were moved out of the place the link leads to";
  EXPECT_EQ(desk_at(w.home), Files{}) << "the home took files from elsewhere";
  EXPECT_EQ(w.fewest_uploaded(), 0L) << uploaded.dump();
  EXPECT_EQ(w.whereabouts(w.desk_a), "archived/1");
  EXPECT_EQ(w.config()["child_id"], 2);
}

}  // namespace
