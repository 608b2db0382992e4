/*
 * Tests the code that prepares the app's home folder. It covers filling the home from a template,
 * merging provider entries into settings.yaml, restoring archived desk folders, writing a provider
 * config file under HOME and installing the web profile bundle. HomeTest gives each test a fresh
 * TestApp, with home() under the data folder and tpl() under the resource folder. Settings tests
 * run the writer on prepared text, parse the result again with parse_settings_yaml and inspect it
 * with the yaml node helpers or same_yaml_data. Every refusal must leave the original bytes in
 * place. Steps that report only on stderr are checked by capturing stderr, and calls that could
 * block on a FIFO or device run inside ends_within, so a hang becomes a test failure.
 */
#include "harness/qel_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "harness/settings_yaml.h"
#include "harness/settings_yaml_compare.h"
#include "support/package_server.h"
#include "support/test_support.h"
#include "harness/yaml_nodes.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using qm::test::EnvGuard;
using qm::test::TestApp;

// Gives the permission bits of a path, setuid, setgid and sticky included, so tests can compare
// against exact octal modes such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Masking with 07777 drops the file-type bits that st_mode also carries; without the mask a
  // regular file would never equal 0600.
  return st.st_mode & 07777;
}

class HomeTest : public ::testing::Test {
 protected:
  // Declared before t_, so QEL_DEV_HOME is already unset when the app is built and a value in the
  // developer's environment cannot redirect ensure_qel_home.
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
  // ASSERT rather than EXPECT, because value() on an error result would throw and the later file
  // checks would be meaningless.
  ASSERT_EQ(h.value(), home());
  EXPECT_EQ(test::read_file(home() / "skills/a.md"), "a");
  EXPECT_EQ(err, "qel-home 已从模板初始化: " + home().string() + "\n");

  // With settings.yaml in place the template is not looked at again.
  test::write_file(tpl() / "later.txt", "later");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_qel_home(*t_.app).value(), home());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // later.txt was added to the template after the first fill, so its absence shows the template
  // was not copied again.
  EXPECT_FALSE(fs::exists(home() / "later.txt"));
}

// When no template lies directly in the resource folder, the lookup also tries the _up_ subfolder,
// and the home is then filled from there.
TEST_F(HomeTest, TheTemplateMayLieInTheUpFolder) {
  test::write_file(t_.app->folders.resource_dir / "_up_/qel-home-tpl/settings.yaml", "x: 1\n");
  EXPECT_EQ(find_qel_home_template(*t_.app), t_.app->folders.resource_dir / "_up_/qel-home-tpl");
  ASSERT_TRUE(ensure_qel_home(*t_.app).has_value());
  EXPECT_EQ(test::read_file(home() / "settings.yaml"), "x: 1\n");
}

TEST_F(HomeTest, WithoutATemplateTheHomeIsCreatedEmpty) {
  // With no template anywhere, the lookup gives an empty optional rather than an error, and
  // ensure_qel_home still succeeds.
  EXPECT_FALSE(find_qel_home_template(*t_.app).has_value());
  ASSERT_EQ(ensure_qel_home(*t_.app).value(), home());
  EXPECT_TRUE(fs::is_directory(home()));
  // An empty directory is the whole result: nothing is written into a home that has no template.
  EXPECT_TRUE(fs::is_empty(home()));
}

// An empty QEL_DEV_HOME counts as unset. A non-empty one is returned as given, without being
// created or filled.
TEST_F(HomeTest, TheDevOverrideIsReturnedUntouchedUnlessEmpty) {
  {
    EnvGuard empty("QEL_DEV_HOME", "");
    EXPECT_EQ(ensure_qel_home(*t_.app).value(), home());
  }
  const fs::path dev = t_.root / "dev-home-missing";
  EnvGuard set("QEL_DEV_HOME", dev.string());
  // The override path is returned even though it does not exist, because ensure_qel_home does not
  // check or create it.
  EXPECT_EQ(ensure_qel_home(*t_.app).value(), dev);
  EXPECT_FALSE(fs::exists(dev));
  // The settings step then fails on writing and says so.
  testing::internal::CaptureStderr();
  ensure_provider_settings(*t_.app, dev);
  // Failure is only printed, with the function name as prefix, so the test checks the prefix and
  // not the whole message.
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("ensure_provider_settings: "));
  // The failed write must not create the missing folder on the way.
  EXPECT_FALSE(fs::exists(dev));
}

// settings.yaml

void expect_provider_entries(test::YamlNode root, const std::string& relay) {
  // Checks the one provider entry this client owns. The key order must match exactly, since
  // yaml_keys returns keys in file order.
  test::YamlNode p = test::yaml_at(root, {"llm-pi-ai", "providers", "nuvet-relay"});
  ASSERT_TRUE(p.is_mapping());
  EXPECT_EQ(test::yaml_keys(p), (std::vector<std::string>{"displayName", "apiKeyEnv", "api", "baseURL", "models"}));
  EXPECT_EQ(test::yaml_string(test::yaml_at(p, {"displayName"})), "Quillmoth Router");
  EXPECT_EQ(test::yaml_string(test::yaml_at(p, {"apiKeyEnv"})), "NUVET_RELAY_KEY");
  EXPECT_EQ(test::yaml_string(test::yaml_at(p, {"api"})), "openai-completions");
  EXPECT_EQ(test::yaml_string(test::yaml_at(p, {"baseURL"})), relay);
  test::YamlNode models = test::yaml_at(p, {"models"});
  ASSERT_TRUE(models.is_sequence());
  // Exactly three models, in this order. Only the third takes image input besides text.
  ASSERT_EQ(test::yaml_item_count(models), 3u);
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> expected{
      {"deepseek-v4-flash", "DeepSeek V4 Flash", {"text"}},
      {"glm-5.3-flash", "GLM 5.3 Flash (Nuvetra)", {"text"}},
      {"MiniMax-M3", "MiniMax M3(识图直连)", {"text", "image"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    test::YamlNode m = test::yaml_item(models, i);
    EXPECT_EQ(test::yaml_keys(m), (std::vector<std::string>{"id", "name", "input"}));
    EXPECT_EQ(test::yaml_string(test::yaml_at(m, {"id"})), std::get<0>(expected[i]));
    EXPECT_EQ(test::yaml_string(test::yaml_at(m, {"name"})), std::get<1>(expected[i]));
    EXPECT_EQ(test::yaml_strings(test::yaml_at(m, {"input"})), std::get<2>(expected[i]));
  }
  // The default model entry holds just provider and model, in that order; anything else the file
  // had there is gone.
  test::YamlNode d = test::yaml_at(root, {"agent-default-model"});
  EXPECT_EQ(test::yaml_keys(d), (std::vector<std::string>{"provider", "model"}));
  EXPECT_EQ(test::yaml_string(test::yaml_at(d, {"provider"})), "nuvet-relay");
  EXPECT_EQ(test::yaml_string(test::yaml_at(d, {"model"})), "deepseek-v4-flash");
}

// One parameter row for SettingsTest. A row is a success case when top_keys is non-empty and a
// failure case when it is empty.
struct SettingsCase {
  const char* label;
  // With std::nullopt the test writes no settings.yaml, so the writer starts from a missing file.
  std::optional<std::string> before;  // none: no file
  std::vector<std::string> top_keys;  // empty: the step fails and leaves the file alone
  // Expected order of keys under llm-pi-ai.providers after the write. An existing entry of the
  // same name keeps its place.
  std::vector<std::string> provider_keys = {"nuvet-relay"};
  // Compared as a prefix of the error. The empty default is a prefix of every string, so success
  // rows never constrain it.
  std::string error_start = "";
};

// In the success rows, keys already in the file keep their order and missing ones are appended.
// For example, "other keys in order" keeps zeta, llm-pi-ai, agent-default-model, alpha in place,
// and the replaced provider stays between other and later. The failure rows cover input the writer
// refuses outright: a non-mapping root or path, parse errors, more than one document, duplicate
// keys (null keys and complex keys too), merge keys, anchored nodes on the path that are aliased
// elsewhere, line breaks that YAML 1.1 and 1.2 read differently, forbidden control characters and
// nesting past 128 levels.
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
    {"only a comment", "# nothing\n", {}, {}, "settings.yaml 结构异常:"},
    {"llm-pi-ai empty", "llm-pi-ai:\n", {}, {}, "settings.yaml 结构异常:"},
    {"providers a sequence", "llm-pi-ai:\n  providers: [1]\n", {}, {}, "settings.yaml 结构异常:"},
    {"not YAML", "a: [1, 2\n", {}, {}, "settings.yaml 解析失败:"},
    {"not UTF-8", "a: \xff\xfe\n", {}, {}, "settings.yaml 不是有效的 UTF-8 文本"},
    {"two documents", "a: 1\n---\nb: 2\n", {}, {}, "settings.yaml 含有多个 YAML 文档"},
    {"an empty second document", "a: 1\n---\n", {}, {}, "settings.yaml 含有多个 YAML 文档"},
    // yaml-cpp found empty documents in this for ever.
    {"endless empty documents", "  ,:\n\na1", {}, {}, "settings.yaml 解析失败:"},
    {"one document with markers", "---\na: 1\n...\n", {"a", "llm-pi-ai", "agent-default-model"}},
    {"duplicate keys", "a: 1\nb: 2\na: 3\n", {}, {}, "settings.yaml 含有重复的键(第 3 行)"},
    {"a quoted duplicate of a plain key", "llm-pi-ai: {}\n\"llm-pi-ai\": {}\n", {}, {}, "settings.yaml 含有重复的键"},
    {"a duplicate key deep inside", "a:\n  b:\n  - {c: 1, c: 2}\n", {}, {}, "settings.yaml 含有重复的键"},
    {"two null keys", "? \n: a\n~: b\n", {}, {}, "settings.yaml 含有重复的键"},
    {"duplicate complex keys", "? [a, {b: 1}]\n: x\n? [a, {b: 1}]\n: y\n", {}, {}, "settings.yaml 含有重复的键"},
    {"a merge key at the root", "base: &b {x: 1}\n<<: *b\n", {}, {}, "settings.yaml 结构异常:"},
    {"a merge key on the provider path", "p: &p {other: {}}\nllm-pi-ai:\n  providers:\n    <<: *p\n", {}, {},
     "settings.yaml 结构异常:"},
    {"a tagged merge key on the path", "llm-pi-ai:\n  !!merge x: {providers: {}}\n", {}, {}, "settings.yaml 结构异常:"},
    {"an alias without its anchor", "a: *nowhere\n", {}, {}, "settings.yaml 解析失败:"},
    {"an aliased mapping on the path", "llm-pi-ai: &l {providers: {}}\nother: *l\n", {}, {}, "settings.yaml 结构异常:"},
    {"an aliased value to be replaced", "agent-default-model: &m {provider: x}\nother: *m\n", {}, {},
     "settings.yaml 结构异常:"},
    {"a path through an alias while an anchor name is reused",
     "z: &z 1\nb: &b {k: *z}\nw: &z 2\nllm-pi-ai: *b\n", {}, {}, "settings.yaml 结构异常:"},
    // Crashed the previous YAML library; a plain syntax error here.
    {"a tab before an indicator under an explicit key", "? i:\t:", {}, {}, "settings.yaml 解析失败:第 1 行"},
    {"the same deeper in a file", "a: 1\nb:\n  ? i:\t: x\n", {}, {}, "settings.yaml 解析失败:"},
    // YAML 1.1 readers break the line there, YAML 1.2 readers keep the character.
    {"a raw next-line character in a plain scalar", "a: x\xc2\x85y\n", {}, {},
     "settings.yaml 解析失败:含有 YAML 1.1 与 1.2 读法不同的换行符 U+0085"},
    {"a raw line separator in a plain scalar", "a: x\xe2\x80\xa8y\n", {}, {},
     "settings.yaml 解析失败:含有 YAML 1.1 与 1.2 读法不同的换行符 U+2028"},
    {"a raw paragraph separator in a quoted scalar", "a: \"x\xe2\x80\xa9y\"\n", {}, {}, "settings.yaml 解析失败:含有 YAML 1.1"},
    {"a raw line separator in a comment", "a: 1 # x\xe2\x80\xa8" "b: 2\n", {}, {}, "settings.yaml 解析失败:含有 YAML 1.1"},
    {"an alias key naming a key held plainly too", "a: &k x\nm: {x: 1, *k : 2}\n", {}, {}, "settings.yaml 含有重复的键(第 2 行)"},
    {"duplicate keys inside nested complex keys", "? [[a], {b: [c]}]\n: 1\n? [[a], {b: [c]}]\n: 2\n", {}, {},
     "settings.yaml 含有重复的键(第 3 行)"},
    // YAML allows none of these in a file; other readers refuse it.
    {"a raw DEL in a quoted scalar", "a: \"x\x7fy\"\n", {}, {}, "settings.yaml 解析失败:含有 YAML 不允许的控制字符"},
    {"a raw NUL after a block header", std::string("a: >\t\0\n\n", 8), {}, {}, "settings.yaml 解析失败:含有"},
    {"a raw C1 control", "a: x\xc2\x9fy\n", {}, {}, "settings.yaml 解析失败:含有"},
    // The YAML library's scanner slows down with every open level.
    {"brackets nested past the bound", "a: " + std::string(129, '[') + std::string(129, ']') + "\n", {}, {},
     "settings.yaml 解析失败:第 1 行第 131 列:嵌套超过 128 层"},
    {"block sequences nested past the bound", [] {
       // Each "- " pair opens one more block sequence, so 129 pairs give 129 levels, and the 129th
       // dash starts at column 2*129-1 = 257, the column the message names.
       std::string s;
       for (int i = 0; i < 129; ++i) s += "- ";
       return s + "x\n";
     }(), {}, {}, "settings.yaml 解析失败:第 1 行第 257 列:嵌套超过 128 层"},
    {"brackets nested to the bound", "a: " + std::string(127, '[') + std::string(127, ']') + "\n",
     {"a", "llm-pi-ai", "agent-default-model"}},
};

// Reuses HomeTest's app and environment setup for every row of kSettingsCases.
class SettingsTest : public HomeTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, PutsTheProviderAndDefaultModelInPlace) {
  const auto& c = GetParam();
  fs::create_directories(home());
  const fs::path file = home() / "settings.yaml";
  // Rows with std::nullopt leave the file absent. Every failure row sets before, so the
  // dereference in the failure branch is valid.
  if (c.before) test::write_file(file, *c.before);
  auto r = write_provider_settings(*t_.app, home());
  if (c.top_keys.empty()) {
    ASSERT_FALSE(r.has_value());
    // The error text is streamed on failure, so a wrong message shows up in the test output.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // A refusal must leave the file byte for byte as it was, comments and layout included.
    EXPECT_EQ(test::read_file(file), *c.before);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string text = test::read_file(file);
  // The output is parsed with the same reader the writer uses, so a file the writer cannot read
  // back fails here.
  auto doc = parse_settings_yaml(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  test::YamlNode root = test::yaml_root(doc->source);
  EXPECT_EQ(test::yaml_keys(root), c.top_keys);
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"llm-pi-ai", "providers"})), c.provider_keys);
  expect_provider_entries(root, t_.app->settings.relay_base_url);
  // Comments do not survive the rewrite, since the file is emitted again from the parsed tree.
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("old"), std::string::npos);  // the old entry is replaced whole
  // Only the "other keys in order" row contains keep. There the sibling keep and the list under
  // alpha must come through unchanged.
  if (c.before && c.before->find("keep") != std::string::npos) {
    EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"llm-pi-ai"})), (std::vector<std::string>{"keep", "providers"}));
    EXPECT_EQ(test::yaml_strings(test::yaml_at(root, {"alpha"})), (std::vector<std::string>{"1", "2"}));
  }
  // A second start finds its own output acceptable and changes nothing.
  ASSERT_TRUE(write_provider_settings(*t_.app, home()).has_value());
  // Writing again over its own output must give identical bytes, so each start does not rewrite
  // the file anew.
  EXPECT_EQ(test::read_file(file), text);
}

// Either outcome passes: a refusal that leaves the bytes unchanged, or a written file that parses
// again. Never passes is an unreadable file.
TEST_F(HomeTest, ASettingsFileTheWriterCannotReproduceIsLeftAsItWas) {
  // Tagged complex keys came out of yaml-cpp's writer in a form it could not read back.
  const std::string before =
      "llm-pi-ai:\n  providers:\n    othemodel:\n  provm-pi-:m-pi-: !custo1\n? !ca:\n  model: m\nui:\n"
      "  them:d eaodel: m\nui:\n  them:d eark # kvid\n";
  test::write_file(home() / "settings.yaml", before);
  auto r = write_provider_settings(*t_.app, home());
  if (!r) EXPECT_EQ(test::read_file(home() / "settings.yaml"), before);
  else EXPECT_TRUE(parse_settings_yaml(test::read_file(home() / "settings.yaml")).has_value());
}

// The rewrite keeps every other value as its reader sees it. `after` is the
// data expected once the two entries this client owns are taken out again.
struct KeptDataCase {
  // Pairs the text given to the writer with the data expected once the owned entries are removed.
  const char* title;
  std::string before, after;
};

// Each after text ends in llm-pi-ai: {providers: {}} where the input had no such key, because
// removing the owned entries leaves the created providers mapping empty and drops
// agent-default-model. In the alias rows, the path node becomes a copy with providers added, while
// the anchored original and its other aliases keep {x: 1}.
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

// All rows share one settings.yaml, which is overwritten at the start of each iteration, so rows
// cannot affect each other.
TEST_F(HomeTest, RewritingSettingsKeepsEveryOtherValueAndItsType) {
  fs::create_directories(home());
  const fs::path file = home() / "settings.yaml";
  for (const auto& c : kKeptDataCases) {
    test::write_file(file, c.before);
    auto r = write_provider_settings(*t_.app, home());
    ASSERT_TRUE(r.has_value()) << c.title << ": " << r.error();
    const std::string text = test::read_file(file);
    auto written = parse_settings_yaml(text);
    ASSERT_TRUE(written.has_value()) << written.error();
    expect_provider_entries(test::yaml_root(written->source), t_.app->settings.relay_base_url);
    // Takes the provider entry and the default model back out, so only the data the file had
    // before is compared.
    test::remove_owned_settings(written->source);
    auto expected = parse_settings_yaml(c.after);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    // same_yaml_data compares types as the reader sees them, so a quoted "1.0" written back as
    // plain 1.0 would fail here.
    EXPECT_TRUE(same_yaml_data(written->source, expected->source))
        << c.title << ", written:\n" << text;
  }
}

// ensure_provider_settings wraps the writer. On a refusal it prints exactly one line, the writer's
// error with the function name in front, and leaves the file.
TEST_F(HomeTest, AFileTheRewriteCannotUpdateSafelyIsLeftAsItWasWithOneLine) {
  struct Case {
    std::string before, line;
  } cases[] = {
      {"a: 1\n---\nb: 2\n---\nc: 3\n",
       "ensure_provider_settings: settings.yaml 含有多个 YAML 文档,只改写单个文档的文件\n"},
      {"a: 1\na: 2\n", "ensure_provider_settings: settings.yaml 含有重复的键(第 2 行),只改写没有重复键的文件\n"},
      {"d: &d {llm-pi-ai: {providers: {}}}\n<<: *d\n",
       "ensure_provider_settings: settings.yaml 结构异常:根节点含有合并键 <<,无法安全改写\n"},
      // Readers that look past tags would read the key written beside it as a duplicate.
      {"!thing llm-pi-ai: {providers: {}}\n",
       "ensure_provider_settings: settings.yaml 结构异常:根节点含有标签不是字符串的同名键 llm-pi-ai,无法安全改写\n"},
      {"llm-pi-ai:\n  !!int providers: {}\n",
       "ensure_provider_settings: settings.yaml 结构异常:llm-pi-ai 含有标签不是字符串的同名键 providers,无法安全改写\n"},
      {"k: &k !x agent-default-model\n*k : {}\n",
       "ensure_provider_settings: settings.yaml 结构异常:根节点含有标签不是字符串的同名键 agent-default-model,无法安全改写\n"},
  };
  // The cases reuse one home and one file name, and each case writes its own text first.
  fs::create_directories(home());
  for (const auto& c : cases) {
    test::write_file(home() / "settings.yaml", c.before);
    testing::internal::CaptureStderr();
    ensure_provider_settings(*t_.app, home());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(test::read_file(home() / "settings.yaml"), c.before);
  }
}

// The writer reads settings.yaml only when it is a regular file within kMaxSettingsBytes, and it
// writes only output that also fits that bound.
TEST_F(HomeTest, ASettingsFileThatIsNoRegularFileOrTooLongIsLeftAlone) {
  struct Case {
    const char* title;
    std::function<void(const fs::path&)> make;
    std::string error_start;
  } cases[] = {
      // Opening a FIFO without a writer would wait for one for ever.
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "settings.yaml 读取失败:not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "settings.yaml 读取失败:"},
      {"past the size bound",
       [](const fs::path& f) { test::write_file(f, "k: " + std::string(kMaxSettingsBytes, 'x') + "\n"); },
       "settings.yaml 读取失败:"},
      // What the next start could not read is not written either.
      {"grown past the size bound by the rewrite",
       [](const fs::path& f) { test::write_file(f, "k: " + std::string(kMaxSettingsBytes - 100, 'x') + "\n"); },
       "settings.yaml 生成失败:写出的内容超过 128 KiB"},
  };
  const fs::path file = home() / "settings.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case starts from an empty home, since the earlier case may have left a FIFO or folder
    // at the file's path.
    fs::remove_all(home());
    fs::create_directories(home());
    c.make(file);
    // symlink_status looks at the entry itself without following links, so the check below sees
    // whether the entry was replaced.
    const auto type = fs::symlink_status(file).type();
    // Only a regular file can be read safely here. Reading a FIFO could block.
    const std::string before = type == fs::file_type::regular ? test::read_file(file) : "";
    auto r = write_provider_settings(*t_.app, home());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // The entry must keep its type: the FIFO stays a FIFO and the folder a folder.
    EXPECT_EQ(fs::symlink_status(file).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(test::read_file(file), before);
    }
  }
}

// Two texts count as the same data when the reader gives them the same types and values. Quoting
// style alone does not matter, but a plain scalar that resolves to a non-string differs from its
// quoted form, and plain 1.10 differs from 1.1 because number text is compared as written. ~, null
// and an empty value are equal. An alias compares as the node its anchor named most recently, so
// c: *x after a reused &x equals 2. Self-referencing aliases compare equal, key order matters,
// explicit tags count, and block scalars equal their quoted content.
TEST(SameYamlData, ComparesTypesAsTheReaderSeesThem) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"v: \"1.0\"", "v: '1.0'", true},
      {"v: \"1.0\"", "v: 1.0", false},
      {"v: \"true\"", "v: true", false},
      {"v: hello", "v: \"hello\"", true},
      {"v: e5", "v: \"e5\"", false},  // a float to some YAML 1.1 readers
      {"v: ._5", "v: \"._5\"", false},
      {"v: 1.10", "v: 1.1", false},
      {"v: ~", "v: null", true},
      {"v: ~", "v:", true},
      {"v: ~", "v: \"\"", false},
      {"a: &x {k: 1}\nb: *x", "a: {k: 1}\nb: {k: 1}", true},
      {"a: &x 1\nb: &x 2\nc: *x", "a: 1\nb: 2\nc: 2", true},
      {"a: &x 1\nb: &x 2\nc: *x", "a: 1\nb: 2\nc: 1", false},
      {"a: &r [1, *r]", "a: &s [1, *s]", true},
      {"a: 1\nb: 2", "b: 2\na: 1", false},
      {"v: [1, 2]", "v: [1, 2, 3]", false},
      {"v: !!str 1", "v: \"1\"", false},
      {"v: !a {x: 1}", "v: !b {x: 1}", false},
      {"v: |\n  a\n", "v: \"a\\n\"", true},
      {"v: >+\n  a\n\n", "v: \"a\\n\\n\"", true},
  };
  for (const auto& c : cases) {
    auto a = parse_settings_yaml(c.a);
    auto b = parse_settings_yaml(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.a << " / " << c.b;
    EXPECT_EQ(same_yaml_data(a->source, b->source), c.same)
        << c.a << " vs " << c.b;
  }
}

// The document set_yaml_path wrote, as read again.
SettingsDocument written(const SettingsDocument& doc) {
  // Emits the document and parses the text again, so assertions see what a reader of the file
  // would see, not the in-memory tree.
  auto text = emit_settings_yaml(doc);
  EXPECT_TRUE(text.has_value()) << text.error();
  auto again = parse_settings_yaml(text.value_or(""));
  EXPECT_TRUE(again.has_value()) << again.error();
  // On failure the EXPECTs above record it, and an empty document is returned so callers can still
  // run without crashing.
  return std::move(again).value_or(SettingsDocument{});
}

// A path that runs through an alias gets a private copy of the aliased mapping to write into, so
// the anchored original and other aliases of it stay as they were.
TEST(SetYamlPath, WritesNothingThroughAnAlias) {
  auto doc = parse_settings_yaml("b: &b {x: 1}\nllm-pi-ai: *b\nm: &m {k: v}\nagent-default-model: *m\n");
  ASSERT_TRUE(doc.has_value());
  // yaml_value parses a value from text; value() is safe here because these literals are valid.
  ASSERT_TRUE(set_yaml_path(*doc, {"llm-pi-ai", "providers", "nuvet-relay"}, yaml_value("{id: n}").value()).has_value());
  ASSERT_TRUE(set_yaml_path(*doc, {"agent-default-model"}, yaml_value("{provider: p}").value()).has_value());
  const SettingsDocument out = written(*doc);
  test::YamlNode root = test::yaml_root(out.source);
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"b"})), std::vector<std::string>{"x"});
  // The copy keeps the anchored mapping's x and gets providers appended after it.
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"llm-pi-ai"})), (std::vector<std::string>{"x", "providers"}));
  EXPECT_EQ(test::yaml_string(test::yaml_at(root, {"llm-pi-ai", "providers", "nuvet-relay", "id"})), "n");
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"m"})), std::vector<std::string>{"k"});
  // The aliased value at the replaced key is dropped whole, while the anchored m keeps k.
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"agent-default-model"})), std::vector<std::string>{"provider"});
  // The copy that took the alias's place carries no anchor of its own.
  EXPECT_FALSE(test::yaml_at(root, {"llm-pi-ai"}, true).has_anchor());
  EXPECT_TRUE(test::yaml_at(root, {"b"}, true).has_anchor());
}

// gtest test names may hold only letters, digits and underscores, so each label is turned into a
// name by replacing every other character. Labels must stay distinct after this, or gtest reports
// duplicate names.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) {
                           std::string n = info.param.label;
                           for (auto& ch : n) {
                             // The cast to unsigned char keeps std::isalnum defined for the bytes
                             // of non-ASCII text in a label.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// set_yaml_path replaces the target value whole, creates missing mappings along the path and
// appends them at the end of their parent. It fails when a path step meets a non-mapping.
TEST(SetYamlPath, ReplacesTheValueWholeAndInsertsMissingMappingsAtTheEnd) {
  auto doc = parse_settings_yaml("a: {x: {old: 1}, y: 2}\nb: 3\n");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(set_yaml_path(*doc, {"a", "x"}, yaml_value("{new: 1}").value()).has_value());
  ASSERT_TRUE(set_yaml_path(*doc, {"a", "z", "w"}, yaml_value("5").value()).has_value());
  // b holds the scalar 3, so the path b.c cannot be created and the call returns an error.
  EXPECT_FALSE(set_yaml_path(*doc, {"b", "c"}, yaml_value("{new: 1}").value()).has_value());
  // A value set earlier is not walked into.
  EXPECT_FALSE(set_yaml_path(*doc, {"a", "x", "new"}, yaml_value("2").value()).has_value());
  const SettingsDocument out = written(*doc);
  test::YamlNode root = test::yaml_root(out.source);
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"a"})), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(test::yaml_keys(test::yaml_at(root, {"a", "x"})), std::vector<std::string>{"new"});
  EXPECT_EQ(test::yaml_string(test::yaml_at(root, {"a", "z", "w"})), "5");
  EXPECT_EQ(test::yaml_string(test::yaml_at(root, {"b"})), "3");
}

// Desk restore

class DeskRestoreTest : public HomeTest {
 protected:
  // Each restore test needs an existing home, since restore moves folders into it.
  void SetUp() override { fs::create_directories(home()); }
  // Archives sit at home/archived/<child id>, and the id alone selects which archive to restore.
  fs::path archive(std::uint64_t id) const { return home() / "archived" / std::to_string(id); }
  // Builds the config for one child. A missing id means no archive is looked up.
  static core::AppConfig child(std::optional<std::uint64_t> id) {
    core::AppConfig c;
    c.token = "t";
    c.child_id = id;
    return c;
  }
  // Restore reports only on stderr, so the captured text is what the tests check.
  std::string restore(const core::AppConfig& c) {
    testing::internal::CaptureStderr();
    ensure_desk_restored(*t_.app, home(), c);
    return testing::internal::GetCapturedStderr();
  }
};

// Every archived folder missing from the home is moved back. Once the archive is empty it is
// removed, and one line names it.
TEST_F(DeskRestoreTest, MovesEveryMissingFolderBackAndRemovesTheEmptiedArchive) {
  test::write_file(archive(42) / "workspace/site/index.html", "w");
  test::write_file(archive(42) / "pastes/p.txt", "p");
  std::string err = restore(child(42));
  EXPECT_EQ(test::read_file(home() / "workspace/site/index.html"), "w");
  EXPECT_EQ(test::read_file(home() / "pastes/p.txt"), "p");
  EXPECT_FALSE(fs::exists(archive(42)));
  EXPECT_EQ(err, "台面已还原(ensure): " + archive(42).string() + "\n");
}

// workspace already exists in the home, so the archive's workspace stays where it is, and the
// archive with it. Only sessions is moved, and no line is printed because the restore was partial.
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

// Archive 1 is left untouched both without an id and for child 2.
TEST_F(DeskRestoreTest, DoesNothingWithoutAChildIdOrForAnotherChild) {
  test::write_file(archive(1) / "workspace/a.txt", "a");
  EXPECT_EQ(restore(child(std::nullopt)), "");
  EXPECT_EQ(restore(child(2)), "");
  EXPECT_FALSE(fs::exists(home() / "workspace"));
  EXPECT_TRUE(fs::exists(archive(1) / "workspace/a.txt"));
}

// Folder permissions do not stop root, so the test cannot fail a move when run as root.
TEST_F(DeskRestoreTest, AFailedMoveIsReportedAndTheArchiveStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  test::write_file(archive(9) / "sessions/s.jsonl", "s");
  test::write_file(archive(9) / "pastes/p.txt", "p");
  // A home that cannot take new entries.
  fs::permissions(home(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  std::string err = restore(child(9));
  // Write access is given back before any check, so a failing check cannot leave a home that
  // cleanup cannot delete.
  fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_NE(err.find("ensure 还原 sessions 失败:"), std::string::npos) << err;
  EXPECT_NE(err.find("ensure 还原 pastes 失败:"), std::string::npos) << err;
  // No success line, since nothing was restored. Each failed folder gets its own line instead.
  EXPECT_EQ(err.find("台面已还原"), std::string::npos);
  EXPECT_TRUE(fs::exists(archive(9) / "sessions/s.jsonl"));
}

// Provider file

TEST_F(HomeTest, TheProviderFileIsOneCompactLineReadableOnlyByTheOwner) {
  // HOME points to a folder inside the test root, so the real user's config is never touched.
  const fs::path user_home = t_.root / "user";
  fs::create_directories(user_home / ".modlens");
  // Starting with the folder open to all shows that the writer narrows an existing folder to 0700,
  // not just a new one.
  fs::permissions(user_home / ".modlens", fs::perms::all, fs::perm_options::replace);
  EnvGuard h("HOME", user_home.string());
  core::AppConfig c;
  // Leading and trailing spaces, quotes and a backslash check that the token is JSON-escaped and
  // not trimmed.
  c.token = " sk-qm-\"quoted\"\\ ";
  write_modlens_config(*t_.app, c);
  const fs::path file = user_home / ".modlens/config.json";
  const std::string text = test::read_file(file);
  EXPECT_EQ(text, "{\"providers\":{\"openai\":{\"baseUrl\":\"" + t_.app->settings.relay_base_url +
                      "\",\"apiKey\":\" sk-qm-\\\"quoted\\\"\\\\ \",\"model\":\"MiniMax-M3\"}},\"discover\":[]}");
  // Parsing the text back must give the exact token, escaping undone.
  EXPECT_EQ(nlohmann::json::parse(text)["providers"]["openai"]["apiKey"], c.token);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(user_home / ".modlens"), 0700u);

  // A second write replaces the file's content and keeps mode 0600.
  c.token = "second";
  write_modlens_config(*t_.app, c);
  EXPECT_NE(test::read_file(file).find("\"apiKey\":\"second\""), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(HomeTest, WithoutHomeNoProviderFileIsWritten) {
  // With HOME unset, the writer must not fall back to a path under the working directory.
  EnvGuard h("HOME", std::nullopt);
  const auto before = fs::current_path();
  write_modlens_config(*t_.app, core::AppConfig{});
  EXPECT_FALSE(fs::exists(before / ".modlens"));
}

// Web profile bundle

class BundleTest : public HomeTest {
 protected:
  void SetUp() override { fs::create_directories(home()); }
  // The installed bundle lives at home/profiles/web. The zip and template are the two possible
  // sources.
  fs::path web() const { return home() / "profiles/web"; }
  fs::path zip() const { return t_.app->folders.resource_dir / "profiles-web.zip"; }
  // The three package files whose presence counts as a complete bundle. The tag is written as
  // content, so tests can tell which source a file came from.
  static std::vector<test::ZipEntry> full_bundle(const std::string& tag) {
    return {{"node_modules/@parvoline/modlens/package.json", tag},
            {"node_modules/@quillmoth/file-paste/qel/index.js", tag},
            {"node_modules/@quillmoth/brand/qel/client.js", tag}};
  }
  void put_template_bundle() {
    for (const auto& e : full_bundle("tpl")) test::write_file(tpl() / "profiles/web" / e.name, e.content);
  }
  // Bundle installation reports only on stderr, and an empty capture means nothing happened.
  std::string install() {
    testing::internal::CaptureStderr();
    ensure_profile_bundles(*t_.app, home());
    return testing::internal::GetCapturedStderr();
  }
};

// With all three files present, nothing is installed, even though a zip is available.
TEST_F(BundleTest, ACompleteBundleIsLeftAlone) {
  for (const auto& e : full_bundle("mine")) test::write_file(web() / e.name, e.content);
  test::write_zip(zip(), full_bundle("zip"));
  EXPECT_EQ(install(), "");
  EXPECT_EQ(test::read_file(web() / "node_modules/@parvoline/modlens/package.json"), "mine");
}

// A missing file makes the whole folder be replaced from the zip by way of a temporary folder.
// Files not in the zip disappear, and a leftover temporary folder is cleared.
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

// A zip without the first package counts as bad content. The template is then copied over the
// existing folder, and files already there stay.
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

// A file that is not a zip gives an extraction error line, and the template is used as with a zip
// of bad content.
TEST_F(BundleTest, ABrokenArchiveIsReportedAndTheTemplateUsed) {
  test::write_file(zip(), "not a zip");
  put_template_bundle();
  std::string err = install();
  EXPECT_TRUE(err.starts_with("profiles-web.zip 解压失败: 数据包不是有效 zip:")) << err;
  EXPECT_EQ(test::read_file(web() / "node_modules/@parvoline/modlens/package.json"), "tpl");
}

// With neither source, no folder is created and nothing is printed.
TEST_F(BundleTest, WithNeitherArchiveNorTemplateNothingHappens) {
  EXPECT_EQ(install(), "");
  EXPECT_FALSE(fs::exists(web()));
}

}  // namespace
// What others left in the home or the template in the place of a file is
// met by a copy that fails at once; the step goes on as when a copy fails.
TEST_F(BundleTest, AFifoOrDeviceWhereTheTemplateCopiesToOrFromEndsTheCopyAtOnce) {
  const std::string marker = "node_modules/@quillmoth/brand/qel/client.js";
  // in_template picks the side: false puts the special entry at the installed path, and true puts
  // it at the template's copy of that file.
  for (bool in_template : {false, true}) {
    for (const auto& h : test::hostile_files()) {
      std::string_view title = h.title;
      // Only FIFO and device entries are tried here, chosen by title.
      if (title.find("FIFO") == std::string_view::npos && title.find("device") == std::string_view::npos) continue;
      // The copy skips links in the template, so only the FIFO itself counts there.
      if (in_template && title != "a FIFO without a writer") continue;
      SCOPED_TRACE(std::string(in_template ? "in the template: " : "in the home: ") + h.title);
      fs::remove_all(web());
      fs::remove_all(tpl());
      put_template_bundle();
      if (in_template) {
        // The regular file is removed first so the special entry can take its path.
        fs::remove(tpl() / "profiles/web" / marker);
        h.lay_out(tpl() / "profiles/web" / marker, 0);
      } else {
        h.lay_out(web() / marker, 0);
      }
      std::string err;
      // ends_within turns a blocked copy into a failed assertion instead of a hung test.
      ASSERT_TRUE(test::ends_within([&] { err = install(); })) << "the copy blocked";
      EXPECT_EQ(err, "");  // a failed template copy is ignored
    }
  }
}

// A FIFO inside the template must not block the fill, and the home is created even though that
// entry cannot be copied.
TEST_F(HomeTest, ATemplateHoldingAFifoStillGivesAHome) {
  test::write_file(tpl() / "settings.yaml", "from: template\n");
  test::hostile_files().front().lay_out(tpl() / "pipe", 0);
  std::expected<fs::path, std::string> h;
  ASSERT_TRUE(test::ends_within([&] { h = ensure_qel_home(*t_.app); })) << "the copy blocked";
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, home());
  EXPECT_TRUE(fs::is_directory(home()));
}

// Each special entry at the config path, except a folder, is replaced by a regular file holding
// the new content, and the writer never opens the old entry.
TEST_F(HomeTest, TheProviderFileReplacesWhateverStandsInItsPlaceWithoutOpeningIt) {
  const fs::path user_home = t_.root / "user";
  EnvGuard h("HOME", user_home.string());
  core::AppConfig c;
  c.token = "tok";
  for (const auto& hostile : test::hostile_files()) {
    if (std::string_view(hostile.title) == "a folder") continue;  // a folder is not replaced by a file
    SCOPED_TRACE(hostile.title);
    // Every entry starts from a clean user home, since the previous one left a regular file at the
    // path.
    fs::remove_all(user_home);
    hostile.lay_out(user_home / ".modlens/config.json", 0);
    ASSERT_TRUE(test::ends_within([&] { write_modlens_config(*t_.app, c); })) << "the write blocked";
    // symlink_status makes sure a link was replaced by a file rather than written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user_home / ".modlens/config.json")));
    EXPECT_NE(test::read_file(user_home / ".modlens/config.json").find("\"apiKey\":\"tok\""), std::string::npos);
  }
}

}  // namespace qm::harness
