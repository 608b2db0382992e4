// The settings rewrite as other readers see it: each value the client does
// not own reads the same before and after, through libyaml and through
// js-yaml, the yaml package in YAML 1.2 and 1.1 mode, and PyYAML.
#include "harness/settings_yaml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "harness/settings_yaml_compare.h"
#include "harness/yaml_nodes.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;

// One line per reader: "NAME ok" or what differs.
std::vector<std::string> other_readers(const fs::path& before, const fs::path& after) {
  // Single quotes stop the shell from splitting the paths, and 2>&1 puts the script's error text
  // into the same lines the test compares, so a reader that crashes shows up as a difference.
  const std::string cmd = std::string("'") + QM_NODE_BIN + "' '" + QM_SOURCE_DIR + "/tests/yaml/readers.mjs' '" +
                          before.string() + "' '" + after.string() + "' 2>&1";
  std::vector<std::string> lines;
  // popen runs the command through the shell. The loop below reads until fread returns 0, which
  // drains the pipe before pclose waits for node.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // pclose returns a wait status, not an exit code, so an exit code of 1 appears here as 256. The
  // extra line also means the list can never equal the expected four lines.
  if (status != 0) lines.push_back("node exited with " + std::to_string(status) + " (tests/yaml needs scripts/setup)");
  return lines;
}

// Raw bytes no reader may meet in the file.
std::string raw_controls(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Past the end, next is 0, which matches none of the two-byte tests below.
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // A carriage return counts here, so the CR LF case passes only if the rewrite writes bare line
    // feeds.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) found += "byte " + std::to_string(c) + "; ";
    // The C1 code points U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F. For
    // example, NEL (U+0085) is C2 85.
    if (c == 0xC2 && next >= 0x80 && next < 0xA0) found += "C1 " + std::to_string(next) + "; ";
    // LS (U+2028) is E2 80 A8 and PS (U+2029) is E2 80 A9. The i + 2 check keeps the third byte
    // inside the text.
    if (c == 0xE2 && next == 0x80 && i + 2 < text.size() &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      found += "LS/PS; ";
  }
  return found;
}

// An empty must_contain skips the check on written form, and most cases leave it empty.
struct ReaderCase {
  const char* title;
  std::string before;
  std::string must_contain = "";  // in the written text
};

// Equal data before and after does not prove the written form was kept, so must_contain pins a
// form that has to survive, such as ">+", "%YAML 1.1" or a quoted "<<".
const ReaderCase kReaderCases[] = {
    {"the escapes of a no-break space and a next line stay those characters", "nbsp: \"a\\_b\"\nnel: \"a\\Nb\"\n"},
    {"a kept block keeps its trailing line breaks",
     "folded: >+\n  text\n\n\nnext: 1\nlast: |+\n  tail\n\n", ">+"},
    {"an explicit empty key stays a null key", "? \n: empty key\nflow: {? : x}\nother: 1\n"},
    {"an anchored empty key keeps its anchor", "m:\n  ? &k\n  : v\nother: *k\n"},
    {"a carriage return in a string is escaped", "cr: \"a\\rb\"\ncrlf: \"line\\r\\n\"\n"},
    {"a quoted merge key stays a plain string", "\"<<\": not a merge\nm:\n  '<<': {x: 1}\n", "\"<<\""},
    {"strings that look like YAML 1.1 numbers stay quoted",
     "dot: \".\"\nus: \"._5\"\ne: \"e5\"\nsexa: \"1:20\"\nunder: \"1_000\"\nbin: \"0b101\"\noct: \"0o17\"\n"
     "lead: \"017\"\ndate: \"2001-12-14\"\nword: \"y\"\noff: 'off'\nhalf: '.5'\ninf: \"+.inf\"\nhexu: \"0x_1F\"\n"},
    {"a YAML 1.1 directive is kept", "%YAML 1.1\n---\nflag: yes\nmode: 0777\nquoted: \"yes\"\n", "%YAML 1.1"},
    {"a YAML 1.2 directive is kept", "%YAML 1.2\n---\nflag: yes\n", "%YAML 1.2"},
    {"DEL, NEL, LS, PS and other controls are escaped",
     "ctl: \"a\\x7Fb\\x85c\\u2028d\\u2029e\\x01f\\tg\\x1Bh\\u0080i\\uFEFF\"\n"},
    {"plain values that readers type differently keep their form", "flag: yes\noct: 0777\nsexa: 1:20\nf: 1e5\n"},
    {"a merge key off the path stays a merge key", "base: &b {x: 1}\nderived:\n  <<: *b\n  y: 2\n"},
    {"a path through an alias", "base: &b {x: 1, providers: {o: 1}}\nllm-pi-ai: *b\nother: *b\n"},
    {"complex keys", "? [k0]\n: v\n? [k1]\n: w\n? {a: 1}\n: x\ny: {? [z]: z}\n", "? ["},
    {"line ends of CR LF", "a: 1\r\nb: |\r\n  x\r\n  y\r\nc: plain\r\n  more\r\n"},
    {"tags and tag directives", "%TAG !e! tag:example.com,2000:\n---\na: !e!foo x\nb: !!str 2.0\nc: !<tag:yaml.org,2002:str> 3\n"},
};

// TestApp supplies the root folder and the app. The settings file lives under root/home.
class SettingsReadersTest : public ::testing::Test {
 protected:
  test::TestApp t_;
  fs::path home() const { return t_.root / "home"; }
};

TEST_F(SettingsReadersTest, EveryOtherValueReadsTheSameBeforeAndAfterForEachReader) {
  fs::create_directories(home());
  const fs::path file = home() / "settings.yaml";
  const fs::path before_file = t_.root / "before.yaml";
  // Each case overwrites settings.yaml, so no case reads another case's output. An untouched copy
  // goes to before.yaml for the outside readers.
  for (const auto& c : kReaderCases) {
    SCOPED_TRACE(c.title);
    test::write_file(file, c.before);
    test::write_file(before_file, c.before);
    auto r = write_provider_settings(*t_.app, home());
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string text = test::read_file(file);
    EXPECT_EQ(raw_controls(text), "") << text;
    if (!c.must_contain.empty()) {
      EXPECT_NE(text.find(c.must_contain), std::string::npos) << text;
    }

    auto before = parse_settings_yaml(c.before);
    auto after = parse_settings_yaml(text);
    ASSERT_TRUE(before.has_value() && after.has_value()) << text;
    // Both sides drop the entries the client owns. Given the earlier events, the second call also
    // drops the llm-pi-ai or providers mappings that the rewrite had to create, so only values the
    // client did not touch are compared.
    test::remove_owned_settings(before->source);
    test::remove_owned_settings(after->source, &before->source);
    EXPECT_TRUE(same_yaml_data(before->source, after->source)) << text;

    // The script must print exactly these four lines, in this order.
    EXPECT_EQ(other_readers(before_file, file),
              (std::vector<std::string>{"js-yaml ok", "yaml-1.2 ok", "yaml-1.1 ok", "pyyaml ok"}))
        << text;
  }
}

}  // namespace
}  // namespace qm::harness
