/*
 * Tests the harness commands that read and save setup, restart the runtime and check its data
 * folder, using a TestApp with its own config folder. The Commands fixture points HOME and TMPDIR
 * into the test root and unsets QEL_DEV_BASE and QEL_DEV_HOME, so with no runtime data every start
 * that gets past the token and config steps fails at the data-folder check; that known failure is
 * what lets the tests see that save_setup wrote the file before it tried to start. The SaveSetup
 * cases run save_setup on a saved config, a broken file or no file and compare the saved token,
 * server, port and identity. Port tests write their own ip_local_port_range file and point the
 * App's port_range_file at it. Every test's destructor requires that stop_harness succeeds.
 */
#include "harness/commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "harness/data_package.h"
#include "harness/port_range.h"
#include "harness/process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using core::RunStatus;
using test::EnvGuard;

// A TestApp without node or runtime data: every start ends at the entry
// script check, after config.json has been read and written.
class Commands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so t exists before these guards read t.root; a nullopt
  // guard keeps the variable unset for the test's lifetime.
  Commands()
      : home_("HOME", (t.root / "home").string()),
        tmp_("TMPDIR", (t.root / "tmp").string()),
        base_("QEL_DEV_BASE", std::nullopt),
        dev_home_("QEL_DEV_HOME", std::nullopt) {}
  // The destructor body runs before the guards are destroyed, so stop_harness still sees the
  // redirected HOME and TMPDIR.
  ~Commands() override { EXPECT_TRUE(stop_harness(*t.app)) << "a job of the App still ran"; }

  core::App& app() { return *t.app; }
  fs::path config_file() { return *core::config_path(app()); }
  void save(const core::AppConfig& c) { ASSERT_TRUE(core::save_config(app(), c)); }
  // The expected error names the folder that find_qel_data_dir picks, so the text follows the same
  // lookup as the code under test.
  std::string missing_data_text() { return "QEL 运行数据目录不存在: " + find_qel_data_dir(app())->string(); }

  test::TestApp t;
  EnvGuard home_, tmp_, base_, dev_home_;
};

TEST_F(Commands, GetAppStateWithoutConfigGivesTheDefaultsInDeclaredOrder) {
  // The dump keeps the declared key order, there is no token key, and without a config the server
  // is the built-in relay base.
  EXPECT_EQ(get_app_state(app()).dump(),
            R"({"setup_done":false,"status":"idle","port":3080,"server":")" + app().settings.relay_base_url +
                R"(","child_id":null,"name":null})");
}

TEST_F(Commands, GetAppStateReportsTheSavedFieldsAndTheStatusButNeverTheToken) {
  core::AppConfig c = core::default_config(app());
  c.token = "sk-qm-secret";
  c.server = "https://relay.example/v1";
  c.port = 4100;
  // The largest 64-bit value checks that child_id reaches the reply with all its digits.
  c.child_id = 18446744073709551615ull;
  c.name = "小明";
  save(c);
  app().state.set_status(RunStatus::error("启动超时"));
  const std::string reply = get_app_state(app()).dump();
  EXPECT_EQ(reply,
            R"({"setup_done":true,"status":"error:启动超时","port":4100,"server":"https://relay.example/v1",)"
            R"("child_id":18446744073709551615,"name":"小明"})");
  // The token must not appear anywhere in the serialized reply, not only under a token key.
  EXPECT_EQ(reply.find("sk-qm-secret"), std::string::npos);
}

TEST_F(Commands, GetAppStateReadsAnUnparsableConfigAsTheDefaults) {
  // A config that does not parse is read as the defaults rather than reported as an error.
  test::write_file(config_file(), "{ not json");
  auto state = get_app_state(app());
  EXPECT_EQ(state["setup_done"], false);
  EXPECT_EQ(state["port"], 3080);
  EXPECT_TRUE(state["child_id"].is_null());
}

constexpr const char* kNoFile = "<no file>";

struct SaveCase {
  const char* name;
  std::optional<std::string> existing;  // config.json bytes, kNoFile, or none: the saved base below
  std::string token;
  std::optional<std::string> server;
  std::optional<std::uint16_t> port;
  // expected after the call
  std::string token_after;
  std::string server_after;  // "<relay>": the built-in relay base
  std::uint16_t port_after;
  bool keeps_identity;  // child_id 7 and name "阿花" of the base survive
};
// gtest calls this PrintTo to show a failing parameter, so a failure prints the case name instead
// of raw bytes.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveSetup : public Commands, public ::testing::WithParamInterface<SaveCase> {};

// Each case ends with the missing-data error and the matching error status, which shows the file
// was saved first and the start then ran.
TEST_P(SaveSetup, SavesTheCleanedValuesAndThenStartsTheHarness) {
  const SaveCase& c = GetParam();
  if (c.existing == kNoFile) {
    ASSERT_FALSE(fs::exists(config_file()));
  } else if (c.existing) {
    test::write_file(config_file(), *c.existing);
  } else {
    core::AppConfig base = core::default_config(app());
    base.token = "old";
    base.server = "https://saved.example/v1";
    base.port = 4000;
    base.child_id = 7;
    base.name = "阿花";
    save(base);
  }

  auto result = save_setup(app(), c.token, c.server, c.port);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), missing_data_text());
  EXPECT_EQ(app().state.get_status(), RunStatus::error("缺少 QEL 运行数据"));

  auto saved = core::load_config(app());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->token, c.token_after);
  EXPECT_EQ(saved->server, c.server_after == "<relay>" ? app().settings.relay_base_url : c.server_after);
  EXPECT_EQ(saved->port, c.port_after);
  if (c.keeps_identity) {
    EXPECT_EQ(saved->child_id, 7u);
    EXPECT_EQ(saved->name, "阿花");
  } else {
    EXPECT_EQ(saved->child_id, std::nullopt);
    EXPECT_EQ(saved->name, std::nullopt);
  }
}

// Cases: the token loses ordinary and ideographic spaces at both ends, the server loses
// surrounding blanks and every trailing slash, a blank server or a port of 0 keeps the saved
// value, and "///" becomes an empty server rather than the saved one. A broken or missing file
// starts from the defaults, so the identity fields are empty there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSetup,
    ::testing::Values(
        SaveCase{"TrimsTheToken", {}, "  sk-qm-new \u3000", {}, {}, "sk-qm-new", "https://saved.example/v1", 4000, true},
        SaveCase{"CutsEveryTrailingSlash", {}, "t", " https://r.example/v1/// ", {}, "t", "https://r.example/v1", 4000,
                 true},
        SaveCase{"BlankServerKeepsTheSavedOne", {}, "t", "   ", {}, "t", "https://saved.example/v1", 4000, true},
        SaveCase{"SlashesOnlyGiveAnEmptyServer", {}, "t", "///", {}, "t", "", 4000, true},
        SaveCase{"PortZeroKeepsTheSavedPort", {}, "t", {}, 0, "t", "https://saved.example/v1", 4000, true},
        SaveCase{"APortIsStored", {}, "t", {}, 8080, "t", "https://saved.example/v1", 8080, true},
        SaveCase{"AnUnparsableFileIsReplacedFromTheDefaults", "{ broken", "t", {}, 8080, "t", "<relay>", 8080, false},
        SaveCase{"NoFileStartsFromTheDefaults", kNoFile, "t", {}, {}, "t", "<relay>", 3080, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, SaveSetupWithABlankTokenChangesNothing) {
  core::AppConfig base = core::default_config(app());
  base.token = "old";
  save(base);
  const std::string before = test::read_file(config_file());
  app().state.set_status(RunStatus::ready());

  // The token is blank once trimmed, so the call fails before anything else; the config stays byte
  // for byte the same and the ready status is untouched.
  auto result = save_setup(app(), " \t\u3000", std::string("https://other.example"), 9000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "访问令牌不能为空");
  EXPECT_EQ(test::read_file(config_file()), before);
  EXPECT_EQ(app().state.get_status(), RunStatus::ready());
}

TEST_F(Commands, SaveSetupThatCannotSaveReturnsTheSaveErrorAndLeavesTheHarness) {
  // The config folder is a file, so nothing can be written below it.
  fs::remove_all(app().folders.config_dir);
  test::write_file(app().folders.config_dir, "in the way");
  // The expected error comes from calling save_config directly, so the comparison holds whatever
  // wording the OS gives for the blocked path.
  auto expected = core::save_config(app(), core::default_config(app()));
  ASSERT_FALSE(expected);

  auto result = save_setup(app(), "sk-qm-x", std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), expected.error());
  // The status stays idle and no exit log appears in TMPDIR, so the harness was never started
  // after the failed save.
  EXPECT_EQ(app().state.get_status(), RunStatus::idle());
  EXPECT_FALSE(fs::exists(t.root / "tmp/quillmoth-exit-debug.log"));
}

// A harness port among the kernel's source ports is taken now and then by an
// outgoing connection, and the harness then cannot listen on it.
TEST_F(Commands, SaveSetupRefusesAPortInTheKernelsSourceRangeAndKeepsTheFile) {
  app().port_range_file = t.root / "ip_local_port_range";
  // The range file is read as two numbers, here separated by a tab, and both ends count as inside
  // the range.
  test::write_file(app().port_range_file, "40000\t40010\n");
  core::AppConfig base = core::default_config(app());
  base.token = "old";
  save(base);
  const std::string before = test::read_file(config_file());
  struct Case {
    std::uint16_t port;
    bool refused;
  } cases[] = {{40000, true}, {40005, true}, {40010, true}, {39999, false}, {40011, false}, {3080, false}};
  for (const auto& c : cases) {
    auto result = save_setup(app(), "sk-qm-x", std::nullopt, c.port);
    ASSERT_FALSE(result) << c.port;
    if (c.refused) {
      EXPECT_EQ(result.error(), "端口 " + std::to_string(c.port) +
                                    " 在系统的临时端口范围 40000-40010 之内，可能已被本机的其他连接占用，请换一个此范围以外的端口");
      EXPECT_EQ(test::read_file(config_file()), before) << c.port;
    } else {
      EXPECT_EQ(result.error(), missing_data_text()) << c.port;
      EXPECT_EQ(core::load_config(app())->port, c.port);
      // An accepted port is saved, so the file is put back each time to give the next case the
      // same starting bytes.
      test::write_file(config_file(), before);
    }
  }
}

TEST_F(Commands, APortInTheSourceRangeIsAcceptedWhereTheRangeCannotBeRead) {
  // nullptr means no file at all; an empty file, a single number, a reversed pair and text that is
  // not numbers all leave the range unknown, so port 40005 is accepted.
  for (const char* text : std::initializer_list<const char*>{nullptr, "", "40000", "40010 40000\n", "garbage\n"}) {
    app().port_range_file = t.root / "ip_local_port_range";
    fs::remove(app().port_range_file);
    if (text) test::write_file(app().port_range_file, text);
    auto result = save_setup(app(), "sk-qm-x", std::nullopt, 40005);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), missing_data_text()) << (text ? text : "no file");
  }
}

// 40001 is inside 40000 to 40010 and produces exactly one stderr line naming the port, range and
// file; 3080 is outside and produces nothing.
TEST_F(Commands, ASavedPortInTheSourceRangeIsReportedInOneLineAtStart) {
  app().port_range_file = t.root / "ip_local_port_range";
  test::write_file(app().port_range_file, "40000 40010\n");
  core::AppConfig c = core::default_config(app());
  for (std::uint16_t port : {std::uint16_t(40001), std::uint16_t(3080)}) {
    c.port = port;
    save(c);
    testing::internal::CaptureStderr();
    report_saved_port_in_source_range(app());
    const std::string err = testing::internal::GetCapturedStderr();
    if (port == 3080) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(err, "harness: port 40001 lies in the kernel's range of source ports 40000-40010 (" +
                       app().port_range_file.string() +
                       "): its start may fail whenever an outgoing connection has just taken it\n");
  }
}

// Without a token restart_qel fails before any start and the status stays idle; with one it
// reaches the data check, and the resulting error status shows through get_app_state.
TEST_F(Commands, RestartQelReturnsTheStartsOwnText) {
  auto none = restart_qel(app());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "尚未设置令牌");
  EXPECT_EQ(app().state.get_status(), RunStatus::idle());

  core::AppConfig c = core::default_config(app());
  c.token = "sk-qm-x";
  save(c);
  auto missing = restart_qel(app());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), missing_data_text());
  EXPECT_EQ(get_app_state(app())["status"], "error:缺少 QEL 运行数据");
}

// The StandinHarness h starts with the token "old"; the record's environment shows the restarted
// process received the trimmed new token, and the wait allows up to 30 seconds for the ready
// status.
TEST(CommandsWithTheStandin, SaveSetupStartsTheHarnessWithTheTrimmedToken) {
  test::TestApp t;
  test::StandinHarness h(t, "old");
  auto result = save_setup(*t.app, "  sk-qm-fresh  ", std::nullopt, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(test::wait_until([&] { return t.app->state.get_status() == RunStatus::ready(); },
                               std::chrono::seconds(30)));
  auto record = h.wait_record();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["env"]["NUVET_RELAY_KEY"], "sk-qm-fresh");
  EXPECT_EQ(get_app_state(*t.app)["status"], "ready");
}

// qel_data_ready checks for the entry script in whichever folder the lookup picks, so a set
// QEL_DEV_BASE without the script reports false even while the resource folder holds one.
TEST(QelDataReady, FollowsTheEntryScriptOfTheFolderInUse) {
  test::TestApp t;
  EnvGuard base("QEL_DEV_BASE", std::nullopt);
  EXPECT_FALSE(qel_data_ready(*t.app));

  test::lay_out_standin_data(t.app->folders.resource_dir / "qel-data");
  EXPECT_TRUE(qel_data_ready(*t.app));

  // QEL_DEV_BASE wins over every other folder, with or without the script.
  test::TempDir dev;
  {
    EnvGuard set("QEL_DEV_BASE", dev.path().string());
    EXPECT_FALSE(qel_data_ready(*t.app));
  }
  test::write_file(dev / "apps/cli/src/bin.ts", "// entry\n");
  fs::remove(t.app->folders.resource_dir / "qel-data/apps/cli/src/bin.ts");
  EnvGuard set("QEL_DEV_BASE", dev.path().string());
  EXPECT_TRUE(qel_data_ready(*t.app));
}

}  // namespace
}  // namespace qm::harness
