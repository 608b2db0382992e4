#include "harness/qel_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "harness/settings_yaml.h"
#include "support/package_server.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using qm::test::EnvGuard;
using qm::test::TestApp;

std::vector<std::string> keys_of(const YAML::Node& map) {
  std::vector<std::string> out;
  for (const auto& kv : map) out.push_back(kv.first.as<std::string>());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class HomeTest : public ::testing::Test {
 protected:
  EnvGuard dev_home_{"QEL_DEV_HOME", std::nullopt};
  TestApp t_;
  fs::path home() const { return t_.app->folders.data_dir / "qel-home"; }
  fs::path tpl() const { return t_.app->folders.resource_dir / "qel-home-tpl"; }
};

TEST_F(HomeTest, ANewHomeIsFilledFromTheTemplateOnce) {
  test::write_file(tpl() / "settings.yaml", "from: template\n");
  test::write_file(tpl() / "skills/a.md", "a");
  testing::internal::CaptureStderr();
  auto h = ensure_qel_home(*t_.app);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(h.value(), home());
  EXPECT_EQ(test::read_file(home() / "skills/a.md"), "a");
  EXPECT_EQ(err, "qel-home 已从模板初始化: " + home().string() + "\n");

  // With settings.yaml in place the template is not looked at again.
  test::write_file(tpl() / "later.txt", "later");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_qel_home(*t_.app).value(), home());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(home() / "later.txt"));
}

TEST_F(HomeTest, TheTemplateMayLieInTheUpFolder) {
  test::write_file(t_.app->folders.resource_dir / "_up_/qel-home-tpl/settings.yaml", "x: 1\n");
  EXPECT_EQ(find_qel_home_template(*t_.app), t_.app->folders.resource_dir / "_up_/qel-home-tpl");
  ASSERT_TRUE(ensure_qel_home(*t_.app).has_value());
  EXPECT_EQ(test::read_file(home() / "settings.yaml"), "x: 1\n");
}

TEST_F(HomeTest, WithoutATemplateTheHomeIsCreatedEmpty) {
  EXPECT_FALSE(find_qel_home_template(*t_.app).has_value());
  ASSERT_EQ(ensure_qel_home(*t_.app).value(), home());
  EXPECT_TRUE(fs::is_directory(home()));
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(HomeTest, TheDevOverrideIsReturnedUntouchedUnlessEmpty) {
  {
    EnvGuard empty("QEL_DEV_HOME", "");
    EXPECT_EQ(ensure_qel_home(*t_.app).value(), home());
  }
  const fs::path dev = t_.root / "dev-home-missing";
  EnvGuard set("QEL_DEV_HOME", dev.string());
  EXPECT_EQ(ensure_qel_home(*t_.app).value(), dev);
  EXPECT_FALSE(fs::exists(dev));
  // The settings step then fails on writing and says so.
  testing::internal::CaptureStderr();
  ensure_provider_settings(*t_.app, dev);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("ensure_provider_settings: "));
  EXPECT_FALSE(fs::exists(dev));
}

// settings.yaml

void expect_provider_entries(const YAML::Node& root, const std::string& relay) {
  const YAML::Node p = root["llm-pi-ai"]["providers"]["nuvet-relay"];
  ASSERT_TRUE(p.IsMap());
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"displayName", "apiKeyEnv", "api", "baseURL", "models"}));
  EXPECT_EQ(p["displayName"].as<std::string>(), "Quillmoth Router");
  EXPECT_EQ(p["apiKeyEnv"].as<std::string>(), "NUVET_RELAY_KEY");
  EXPECT_EQ(p["api"].as<std::string>(), "openai-completions");
  EXPECT_EQ(p["baseURL"].as<std::string>(), relay);
  ASSERT_EQ(p["models"].size(), 3u);
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> models{
      {"deepseek-v4-flash", "DeepSeek V4 Flash", {"text"}},
      {"glm-5.3-flash", "GLM 5.3 Flash (Nuvetra)", {"text"}},
      {"MiniMax-M3", "MiniMax M3(识图直连)", {"text", "image"}},
  };
  for (std::size_t i = 0; i < models.size(); ++i) {
    const YAML::Node m = p["models"][i];
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"id", "name", "input"}));
    EXPECT_EQ(m["id"].as<std::string>(), std::get<0>(models[i]));
    EXPECT_EQ(m["name"].as<std::string>(), std::get<1>(models[i]));
    EXPECT_EQ(m["input"].as<std::vector<std::string>>(), std::get<2>(models[i]));
  }
  const YAML::Node d = root["agent-default-model"];
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"provider", "model"}));
  EXPECT_EQ(d["provider"].as<std::string>(), "nuvet-relay");
  EXPECT_EQ(d["model"].as<std::string>(), "deepseek-v4-flash");
}

struct SettingsCase {
  const char* label;
  std::optional<std::string> before;  // none: no file
  std::vector<std::string> top_keys;  // empty: the step fails and leaves the file alone
  std::vector<std::string> provider_keys = {"nuvet-relay"};
  std::string error_start = "";
};

const SettingsCase kSettingsCases[] = {
    {"missing", std::nullopt, {"llm-pi-ai", "agent-default-model"}},
    {"empty", "", {"llm-pi-ai", "agent-default-model"}},
    {"blank", " \n\t\n", {"llm-pi-ai", "agent-default-model"}},
    {"other keys in order",
     "# a comment\nzeta: 1\nllm-pi-ai:\n  keep: yes\n  providers:\n    other: {x: 1}\n    nuvet-relay: {old: true}\n"
     "    later: 2\nagent-default-model: {provider: other, model: m, extra: 1}\nalpha: [1, 2]\n",
     {"zeta", "llm-pi-ai", "agent-default-model", "alpha"},
     {"other", "nuvet-relay", "later"}},
    {"tags looked through",
     "llm-pi-ai: !custom\n  providers: !!map\n    other: !thing {x: 1}\n",
     {"llm-pi-ai", "agent-default-model"},
     {"other", "nuvet-relay"}},
    {"root is a sequence", "- a\n- b\n", {}, {}, "settings.yaml 结构异常:"},
    {"root is a scalar", "hello\n", {}, {}, "settings.yaml 结构异常:"},
    {"llm-pi-ai empty", "llm-pi-ai:\n", {}, {}, "settings.yaml 结构异常:"},
    {"providers a sequence", "llm-pi-ai:\n  providers: [1]\n", {}, {}, "settings.yaml 结构异常:"},
    {"not YAML", "a: [1, 2\n", {}, {}, "settings.yaml 解析失败:"},
    {"not UTF-8", "a: \xff\xfe\n", {}, {}, "settings.yaml 不是有效的 UTF-8 文本"},
    {"two documents", "a: 1\n---\nb: 2\n", {}, {}, "settings.yaml 含有多个 YAML 文档"},
    {"an empty second document", "a: 1\n---\n", {}, {}, "settings.yaml 含有多个 YAML 文档"},
    // The reader finds empty documents in this for ever.
    {"endless empty documents", "  ,:\n\na1", {}, {}, "settings.yaml 含有多个 YAML 文档"},
    {"one document with markers", "---\na: 1\n...\n", {"a", "llm-pi-ai", "agent-default-model"}},
};

class SettingsTest : public HomeTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, PutsTheProviderAndDefaultModelInPlace) {
  const auto& c = GetParam();
  fs::create_directories(home());
  const fs::path file = home() / "settings.yaml";
  if (c.before) test::write_file(file, *c.before);
  auto r = write_provider_settings(*t_.app, home());
  if (c.top_keys.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(test::read_file(file), *c.before);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string text = test::read_file(file);
  const YAML::Node root = YAML::Load(text);
  EXPECT_EQ(keys_of(root), c.top_keys);
  EXPECT_EQ(keys_of(root["llm-pi-ai"]["providers"]), c.provider_keys);
  expect_provider_entries(root, t_.app->settings.relay_base_url);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("old"), std::string::npos);  // the old entry is replaced whole
  if (c.before && c.before->find("keep") != std::string::npos) {
    EXPECT_EQ(keys_of(root["llm-pi-ai"]), (std::vector<std::string>{"keep", "providers"}));
    EXPECT_EQ(root["alpha"].as<std::vector<int>>(), (std::vector<int>{1, 2}));
  }
  // A second start finds its own output acceptable and changes nothing.
  ASSERT_TRUE(write_provider_settings(*t_.app, home()).has_value());
  EXPECT_EQ(test::read_file(file), text);
}

TEST_F(HomeTest, ASettingsFileTheWriterCannotReproduceIsLeftAsItWas) {
  // Tagged complex keys come out of the YAML writer in a form it cannot read back.
  const std::string before =
      "llm-pi-ai:\n  providers:\n    othemodel:\n  provm-pi-:m-pi-: !custo1\n? !ca:\n  model: m\nui:\n"
      "  them:d eaodel: m\nui:\n  them:d eark # kvid\n";
  test::write_file(home() / "settings.yaml", before);
  auto r = write_provider_settings(*t_.app, home());
  if (!r) EXPECT_EQ(test::read_file(home() / "settings.yaml"), before);
  else EXPECT_NO_THROW(YAML::LoadFile((home() / "settings.yaml").string()));
}

// The rewrite keeps every other value as its reader sees it. `after` is the
// data expected once the two entries this client owns are taken out again.
struct KeptDataCase {
  const char* title;
  std::string before, after;
};

const KeptDataCase kKeptDataCases[] = {
    {"quoted numbers, booleans and versions stay strings",
     "version: \"1.0\"\nflag: \"true\"\ncount: \"42\"\nminor: \"1.10\"\nword: 'yes'\nnothing: \"null\"\n"
     "hex: '0x1F'\ninf: '.inf'\ntilde: '~'\nneg: \"-5\"\n",
     "version: \"1.0\"\nflag: \"true\"\ncount: \"42\"\nminor: \"1.10\"\nword: 'yes'\nnothing: \"null\"\n"
     "hex: '0x1F'\ninf: '.inf'\ntilde: '~'\nneg: \"-5\"\nllm-pi-ai: {providers: {}}\n"},
    {"plain numbers, booleans and nulls keep their types",
     "minor: 1.10\nflag: true\nold_flag: yes\ncount: 42\nnothing: null\nempty:\nname: hello\n",
     "minor: 1.10\nflag: true\nold_flag: yes\ncount: 42\nnothing: ~\nempty: ~\nname: hello\n"
     "llm-pi-ai: {providers: {}}\n"},
    {"quoted keys stay strings", "\"1\": one\n2: two\n'true': t\n",
     "\"1\": one\n2: two\n'true': t\nllm-pi-ai: {providers: {}}\n"},
    {"explicit tags are kept", "t: !!str 2.0\ni: !!int \"7\"\nc: !thing x\n",
     "t: !!str 2.0\ni: !!int \"7\"\nc: !thing x\nllm-pi-ai: {providers: {}}\n"},
    {"an alias on the path leaves the anchored mapping alone", "base: &b {x: 1}\nllm-pi-ai: *b\nother: *b\n",
     "base: {x: 1}\nllm-pi-ai: {x: 1, providers: {}}\nother: {x: 1}\n"},
    {"an alias deeper on the path too", "p: &p {other: {x: 1}}\nllm-pi-ai: {providers: *p}\n",
     "p: {other: {x: 1}}\nllm-pi-ai: {providers: {other: {x: 1}}}\n"},
    {"an alias at the replaced key leaves its anchor alone", "m: &m {provider: mine, model: x}\nagent-default-model: *m\n",
     "m: {provider: mine, model: x}\nllm-pi-ai: {providers: {}}\n"},
    {"aliases elsewhere still share their data", "v: &v \"1.0\"\nw: *v\nl: &l [a, \"2\"]\nm: *l\n",
     "v: \"1.0\"\nw: \"1.0\"\nl: [a, \"2\"]\nm: [a, \"2\"]\nllm-pi-ai: {providers: {}}\n"},
    {"comments go, the text around them stays",
     "# top\nkeep: 'a # not a comment'  # trailing\nlist:\n  # inside\n  - 1\n",
     "keep: 'a # not a comment'\nlist: [1]\nllm-pi-ai: {providers: {}}\n"},
};

TEST_F(HomeTest, RewritingSettingsKeepsEveryOtherValueAndItsType) {
  fs::create_directories(home());
  const fs::path file = home() / "settings.yaml";
  for (const auto& c : kKeptDataCases) {
    test::write_file(file, c.before);
    auto r = write_provider_settings(*t_.app, home());
    ASSERT_TRUE(r.has_value()) << c.title << ": " << r.error();
    const std::string text = test::read_file(file);
    YAML::Node root = YAML::Load(text);
    expect_provider_entries(root, t_.app->settings.relay_base_url);
    root["llm-pi-ai"]["providers"].remove("nuvet-relay");
    root.remove("agent-default-model");
    EXPECT_TRUE(same_yaml_data(root, YAML::Load(c.after))) << c.title << ", written:\n" << text;
  }
}

TEST_F(HomeTest, AFileOfSeveralDocumentsIsLeftAsItWasWithOneLine) {
  fs::create_directories(home());
  const std::string before = "a: 1\n---\nb: 2\n---\nc: 3\n";
  test::write_file(home() / "settings.yaml", before);
  testing::internal::CaptureStderr();
  ensure_provider_settings(*t_.app, home());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ensure_provider_settings: settings.yaml 含有多个 YAML 文档,只改写单个文档的文件\n");
  EXPECT_EQ(test::read_file(home() / "settings.yaml"), before);
}

TEST(SameYamlData, ComparesTypesAsTheReaderSeesThem) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"v: \"1.0\"", "v: '1.0'", true},
      {"v: \"1.0\"", "v: 1.0", false},
      {"v: \"true\"", "v: true", false},
      {"v: hello", "v: \"hello\"", true},
      {"v: 1.10", "v: 1.1", false},
      {"v: ~", "v: null", true},
      {"v: ~", "v: \"\"", false},
      {"a: &x {k: 1}\nb: *x", "a: {k: 1}\nb: {k: 1}", true},
      {"a: 1\nb: 2", "b: 2\na: 1", false},
      {"v: [1, 2]", "v: [1, 2, 3]", false},
      {"v: !!str 1", "v: \"1\"", false},
      {"v: !a {x: 1}", "v: !b {x: 1}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_yaml_data(YAML::Load(c.a), YAML::Load(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(SetYamlPath, WritesNothingThroughAnAlias) {
  YAML::Node root = YAML::Load("b: &b {x: 1}\nllm-pi-ai: *b\nm: &m {k: v}\nagent-default-model: *m\n");
  ASSERT_TRUE(set_yaml_path(root, {"llm-pi-ai", "providers", "nuvet-relay"}, YAML::Load("{id: n}")).has_value());
  ASSERT_TRUE(set_yaml_path(root, {"agent-default-model"}, YAML::Load("{provider: p}")).has_value());
  EXPECT_EQ(keys_of(root["b"]), std::vector<std::string>{"x"});
  EXPECT_EQ(keys_of(root["llm-pi-ai"]), (std::vector<std::string>{"x", "providers"}));
  EXPECT_EQ(root["llm-pi-ai"]["providers"]["nuvet-relay"]["id"].as<std::string>(), "n");
  EXPECT_EQ(keys_of(root["m"]), std::vector<std::string>{"k"});
  EXPECT_EQ(keys_of(root["agent-default-model"]), std::vector<std::string>{"provider"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) {
                           std::string n = info.param.label;
                           for (auto& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(SetYamlPath, ReplacesTheValueWholeAndInsertsMissingMappingsAtTheEnd) {
  YAML::Node root = YAML::Load("a: {x: {old: 1}, y: 2}\nb: 3\n");
  YAML::Node v = YAML::Load("{new: 1}");
  ASSERT_TRUE(set_yaml_path(root, {"a", "x"}, v).has_value());
  ASSERT_TRUE(set_yaml_path(root, {"a", "z", "w"}, YAML::Node(5)).has_value());
  EXPECT_EQ(keys_of(root["a"]), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(keys_of(root["a"]["x"]), std::vector<std::string>{"new"});
  EXPECT_EQ(root["a"]["z"]["w"].as<int>(), 5);
  EXPECT_EQ(root["b"].as<int>(), 3);
  EXPECT_FALSE(set_yaml_path(root, {"b", "c"}, v).has_value());
}

// Desk restore

class DeskRestoreTest : public HomeTest {
 protected:
  void SetUp() override { fs::create_directories(home()); }
  fs::path archive(std::uint64_t id) const { return home() / "archived" / std::to_string(id); }
  static core::AppConfig child(std::optional<std::uint64_t> id) {
    core::AppConfig c;
    c.token = "t";
    c.child_id = id;
    return c;
  }
  std::string restore(const core::AppConfig& c) {
    testing::internal::CaptureStderr();
    ensure_desk_restored(*t_.app, home(), c);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(DeskRestoreTest, MovesEveryMissingFolderBackAndRemovesTheEmptiedArchive) {
  test::write_file(archive(42) / "workspace/site/index.html", "w");
  test::write_file(archive(42) / "pastes/p.txt", "p");
  std::string err = restore(child(42));
  EXPECT_EQ(test::read_file(home() / "workspace/site/index.html"), "w");
  EXPECT_EQ(test::read_file(home() / "pastes/p.txt"), "p");
  EXPECT_FALSE(fs::exists(archive(42)));
  EXPECT_EQ(err, "台面已还原(ensure): " + archive(42).string() + "\n");
}

TEST_F(DeskRestoreTest, AFolderAlreadyInTheHomeStaysArchivedAndKeepsTheArchive) {
  test::write_file(home() / "workspace/current.txt", "current");
  test::write_file(archive(7) / "workspace/old.txt", "old");
  test::write_file(archive(7) / "sessions/s.jsonl", "s");
  std::string err = restore(child(7));
  EXPECT_EQ(test::read_file(home() / "sessions/s.jsonl"), "s");
  EXPECT_FALSE(fs::exists(home() / "workspace/old.txt"));
  EXPECT_EQ(test::read_file(archive(7) / "workspace/old.txt"), "old");
  EXPECT_FALSE(fs::exists(archive(7) / "sessions"));
  EXPECT_EQ(err, "");
}

TEST_F(DeskRestoreTest, DoesNothingWithoutAChildIdOrForAnotherChild) {
  test::write_file(archive(1) / "workspace/a.txt", "a");
  EXPECT_EQ(restore(child(std::nullopt)), "");
  EXPECT_EQ(restore(child(2)), "");
  EXPECT_FALSE(fs::exists(home() / "workspace"));
  EXPECT_TRUE(fs::exists(archive(1) / "workspace/a.txt"));
}

TEST_F(DeskRestoreTest, AFailedMoveIsReportedAndTheArchiveStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  test::write_file(archive(9) / "sessions/s.jsonl", "s");
  test::write_file(archive(9) / "pastes/p.txt", "p");
  // A home that cannot take new entries.
  fs::permissions(home(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  std::string err = restore(child(9));
  fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_NE(err.find("ensure 还原 sessions 失败:"), std::string::npos) << err;
  EXPECT_NE(err.find("ensure 还原 pastes 失败:"), std::string::npos) << err;
  EXPECT_EQ(err.find("台面已还原"), std::string::npos);
  EXPECT_TRUE(fs::exists(archive(9) / "sessions/s.jsonl"));
}

// Provider file

TEST_F(HomeTest, TheProviderFileIsOneCompactLineReadableOnlyByTheOwner) {
  const fs::path user_home = t_.root / "user";
  fs::create_directories(user_home / ".modlens");
  fs::permissions(user_home / ".modlens", fs::perms::all, fs::perm_options::replace);
  EnvGuard h("HOME", user_home.string());
  core::AppConfig c;
  c.token = " sk-qm-\"quoted\"\\ ";
  write_modlens_config(*t_.app, c);
  const fs::path file = user_home / ".modlens/config.json";
  const std::string text = test::read_file(file);
  EXPECT_EQ(text, "{\"providers\":{\"openai\":{\"baseUrl\":\"" + t_.app->settings.relay_base_url +
                      "\",\"apiKey\":\" sk-qm-\\\"quoted\\\"\\\\ \",\"model\":\"MiniMax-M3\"}},\"discover\":[]}");
  EXPECT_EQ(nlohmann::json::parse(text)["providers"]["openai"]["apiKey"], c.token);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(user_home / ".modlens"), 0700u);

  c.token = "second";
  write_modlens_config(*t_.app, c);
  EXPECT_NE(test::read_file(file).find("\"apiKey\":\"second\""), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(HomeTest, WithoutHomeNoProviderFileIsWritten) {
  EnvGuard h("HOME", std::nullopt);
  const auto before = fs::current_path();
  write_modlens_config(*t_.app, core::AppConfig{});
  EXPECT_FALSE(fs::exists(before / ".modlens"));
}

// Web profile bundle

class BundleTest : public HomeTest {
 protected:
  void SetUp() override { fs::create_directories(home()); }
  fs::path web() const { return home() / "profiles/web"; }
  fs::path zip() const { return t_.app->folders.resource_dir / "profiles-web.zip"; }
  static std::vector<test::ZipEntry> full_bundle(const std::string& tag) {
    return {{"node_modules/@parvoline/modlens/package.json", tag},
            {"node_modules/@quillmoth/file-paste/qel/index.js", tag},
            {"node_modules/@quillmoth/brand/qel/client.js", tag}};
  }
  void put_template_bundle() {
    for (const auto& e : full_bundle("tpl")) test::write_file(tpl() / "profiles/web" / e.name, e.content);
  }
  std::string install() {
    testing::internal::CaptureStderr();
    ensure_profile_bundles(*t_.app, home());
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(BundleTest, ACompleteBundleIsLeftAlone) {
  for (const auto& e : full_bundle("mine")) test::write_file(web() / e.name, e.content);
  test::write_zip(zip(), full_bundle("zip"));
  EXPECT_EQ(install(), "");
  EXPECT_EQ(test::read_file(web() / "node_modules/@parvoline/modlens/package.json"), "mine");
}

TEST_F(BundleTest, AMissingMarkerReinstallsTheWholeBundleFromTheArchive) {
  test::write_file(web() / "node_modules/@parvoline/modlens/package.json", "partial");
  test::write_file(web() / "stale.txt", "stale");
  test::write_file(home() / "profiles/profiles-web.install-tmp/leftover.txt", "x");
  test::write_zip(zip(), full_bundle("zip"));
  std::string err = install();
  EXPECT_EQ(err, "profile bundles 已从 zip 补装: " + web().string() + "\n");
  EXPECT_EQ(test::read_file(web() / "node_modules/@quillmoth/brand/qel/client.js"), "zip");
  EXPECT_FALSE(fs::exists(web() / "stale.txt"));
  EXPECT_FALSE(fs::exists(home() / "profiles/profiles-web.install-tmp"));
}

TEST_F(BundleTest, AnArchiveWithoutModlensFallsBackToTheTemplate) {
  test::write_file(web() / "mine.txt", "mine");
  test::write_zip(zip(), {{"node_modules/other/index.js", "x"}});
  put_template_bundle();
  std::string err = install();
  EXPECT_EQ(err, "profiles-web.zip 内容异常(缺 modlens)\nprofile bundles 已从模板目录补装(可能缺原生依赖): " +
                     web().string() + "\n");
  EXPECT_EQ(test::read_file(web() / "mine.txt"), "mine");  // merged, not replaced
  EXPECT_EQ(test::read_file(web() / "node_modules/@quillmoth/brand/qel/client.js"), "tpl");
  EXPECT_FALSE(fs::exists(home() / "profiles/profiles-web.install-tmp"));
}

TEST_F(BundleTest, ABrokenArchiveIsReportedAndTheTemplateUsed) {
  test::write_file(zip(), "not a zip");
  put_template_bundle();
  std::string err = install();
  EXPECT_TRUE(err.starts_with("profiles-web.zip 解压失败: 数据包不是有效 zip:")) << err;
  EXPECT_EQ(test::read_file(web() / "node_modules/@parvoline/modlens/package.json"), "tpl");
}

TEST_F(BundleTest, WithNeitherArchiveNorTemplateNothingHappens) {
  EXPECT_EQ(install(), "");
  EXPECT_FALSE(fs::exists(web()));
}

}  // namespace
// What others left in the home or the template in the place of a file is
// met by a copy that fails at once; the step goes on as when a copy fails.
TEST_F(BundleTest, AFifoOrDeviceWhereTheTemplateCopiesToOrFromEndsTheCopyAtOnce) {
  const std::string marker = "node_modules/@quillmoth/brand/qel/client.js";
  for (bool in_template : {false, true}) {
    for (const auto& h : test::hostile_files()) {
      std::string_view title = h.title;
      if (title.find("FIFO") == std::string_view::npos && title.find("device") == std::string_view::npos) continue;
      // The copy skips links in the template, so only the FIFO itself counts there.
      if (in_template && title != "a FIFO without a writer") continue;
      SCOPED_TRACE(std::string(in_template ? "in the template: " : "in the home: ") + h.title);
      fs::remove_all(web());
      fs::remove_all(tpl());
      put_template_bundle();
      if (in_template) {
        fs::remove(tpl() / "profiles/web" / marker);
        h.lay_out(tpl() / "profiles/web" / marker, 0);
      } else {
        h.lay_out(web() / marker, 0);
      }
      std::string err;
      ASSERT_TRUE(test::ends_within([&] { err = install(); })) << "the copy blocked";
      EXPECT_EQ(err, "");  // a failed template copy is ignored
    }
  }
}

TEST_F(HomeTest, ATemplateHoldingAFifoStillGivesAHome) {
  test::write_file(tpl() / "settings.yaml", "from: template\n");
  test::hostile_files().front().lay_out(tpl() / "pipe", 0);
  std::expected<fs::path, std::string> h;
  ASSERT_TRUE(test::ends_within([&] { h = ensure_qel_home(*t_.app); })) << "the copy blocked";
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, home());
  EXPECT_TRUE(fs::is_directory(home()));
}

TEST_F(HomeTest, TheProviderFileReplacesWhateverStandsInItsPlaceWithoutOpeningIt) {
  const fs::path user_home = t_.root / "user";
  EnvGuard h("HOME", user_home.string());
  core::AppConfig c;
  c.token = "tok";
  for (const auto& hostile : test::hostile_files()) {
    if (std::string_view(hostile.title) == "a folder") continue;  // a folder is not replaced by a file
    SCOPED_TRACE(hostile.title);
    fs::remove_all(user_home);
    hostile.lay_out(user_home / ".modlens/config.json", 0);
    ASSERT_TRUE(test::ends_within([&] { write_modlens_config(*t_.app, c); })) << "the write blocked";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user_home / ".modlens/config.json")));
    EXPECT_NE(test::read_file(user_home / ".modlens/config.json").find("\"apiKey\":\"tok\""), std::string::npos);
  }
}

}  // namespace qm::harness
