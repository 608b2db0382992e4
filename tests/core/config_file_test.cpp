/*
 * Tests how the app config is serialized, saved and loaded, and how its token is protected on
 * disk. ConfigFile gives each test a TestApp whose folders hold config.json in config_dir and
 * token.key in data_dir. save_config writes the serialized AppConfig with the token stored through
 * protection, and load_config reads it back and reverses it. The tests pin the exact text form and
 * the error texts for I/O, UTF-8 and parse failures. They also pin the file and folder modes, and
 * check that failed saves leave the old file and no temporary file behind. Concurrent saves, loads
 * and key creation must stay consistent.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/app.h"
#include "core/app_config.h"
#include "support/core_privileges.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class ConfigFile : public ::testing::Test {
 protected:
  test::TestApp t;
  App& app() { return *t.app; }
  fs::path file() { return app().folders.config_dir / "config.json"; }
  fs::path key_file() { return app().folders.data_dir / "token.key"; }
};

TEST_F(ConfigFile, MissingFileGivesTheDefaults) {
  auto c = load_config(app());
  ASSERT_TRUE(c) << c.error();
  // Defaults: empty token, the relay base URL from the build settings, port 3080, and no child id
  // or name. The fields run token, server, port, child_id, name.
  EXPECT_EQ(*c, (AppConfig{"", app().settings.relay_base_url, 3080, std::nullopt, std::nullopt}));
  EXPECT_FALSE(has_token(*c));
  // Loading alone does not create config_dir.
  EXPECT_FALSE(fs::exists(app().folders.config_dir));
}

TEST(ConfigForm, WritesDeclaredOrderTwoBlankIndentSerdeEscapesAndNoFinalLineBreak) {
  // The name packs quotes, a backslash, control characters, DEL, a slash and non-ASCII letters to
  // cover each escaping rule.
  AppConfig c{"", "https://relay.example/v1", 3080, 7, "小明 \"A\"\\\n\t\r\b\f\x01\x1f\x7f/é"};
  EXPECT_EQ(serialize_app_config(c),
            "{\n"
            "  \"token\": \"\",\n"
            "  \"server\": \"https://relay.example/v1\",\n"
            "  \"port\": 3080,\n"
            "  \"child_id\": 7,\n"
            "  \"name\": \"小明 \\\"A\\\"\\\\\\n\\t\\r\\b\\f\\u0001\\u001f\x7f/é\"\n"
            "}");
  // Absent optionals are written as null.
  AppConfig none{"t", "s", 0, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_app_config(none),
            "{\n  \"token\": \"t\",\n  \"server\": \"s\",\n  \"port\": 0,\n  \"child_id\": null,\n  \"name\": null\n}");
  // What is written reads back as the same record.
  auto back = deserialize_app_config(serialize_app_config(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigForm, ReplacesBytesThatAreNotUtf8SoTheFileStaysReadable) {
  AppConfig c{"", "s", 1, std::nullopt, std::string("a\xff") + "b"};
  auto text = serialize_app_config(c);
  // The byte that is not UTF-8 is replaced by the same sequence lossy_utf8 gives it, so the text
  // still parses.
  EXPECT_NE(text.find("a\xEF\xBF\xBD" "b"), std::string::npos);
  EXPECT_TRUE(deserialize_app_config(text));
}

TEST_F(ConfigFile, SaveWritesTheExactFormWithAnEmptyTokenAsEmptyText) {
  AppConfig c{"", "https://relay.example/v1", 3080, std::nullopt, "小明"};
  ASSERT_TRUE(save_config(app(), c));
  // An empty token is written as empty text, with no protection applied.
  EXPECT_EQ(read_file(file()),
            "{\n  \"token\": \"\",\n  \"server\": \"https://relay.example/v1\",\n  \"port\": 3080,\n"
            "  \"child_id\": null,\n  \"name\": \"小明\"\n}");
  auto back = load_config(app());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, TokenIsStoredProtectedAndLoadsBackPlain) {
  AppConfig c{"sk-qm-secret-token", "s", 4000, 12, "n"};
  ASSERT_TRUE(save_config(app(), c));
  auto text = read_file(file());
  // The clear token never appears in the file.
  EXPECT_EQ(text.find("sk-qm-secret-token"), std::string::npos);
  auto raw = deserialize_app_config(text);
  ASSERT_TRUE(raw);
  // The stored form starts with the qmdp1: prefix. A clear token without it still loads, as a
  // later test shows.
  EXPECT_TRUE(raw->token.starts_with("qmdp1:")) << raw->token;

  auto back = load_config(app());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The key file is readable by the owner only, and data_dir is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app().folders.data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same token is protected anew each time (a fresh nonce).
  ASSERT_TRUE(save_config(app(), c));
  auto again = deserialize_app_config(read_file(file()));
  EXPECT_NE(again->token, raw->token);
}

TEST_F(ConfigFile, ClearTokenOfAnOlderFileLoadsAndIsProtectedAfterTheNextSave) {
  // An older file with a clear token, an unknown "extra" member and no child_id or name still
  // loads. The next save drops the unknown member and protects the token.
  write_file(file(), R"({"token":"clear-token","server":"s","port":1,"extra":[1]})");
  auto c = load_config(app());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "clear-token");
  ASSERT_TRUE(save_config(app(), *c));
  auto text = read_file(file());
  EXPECT_EQ(text.find("clear-token"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The rewritten file loads back to the same clear token.
  EXPECT_EQ(load_config(app())->token, "clear-token");
}

TEST_F(ConfigFile, TokenProtectedUnderAnotherKeyOrDamagedReadsAsNoToken) {
  ASSERT_TRUE(save_config(app(), AppConfig{"tok", "s", 1, 5, std::nullopt}));
  auto saved = read_file(file());

  // A different 32-byte key makes unprotection fail. The load still succeeds, with the token empty
  // and the other fields intact.
  write_file(key_file(), std::string(32, 'k'));  // another user's key
  auto other = load_config(app());
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->token, "");
  EXPECT_EQ(other->child_id, 5u);
  EXPECT_FALSE(has_token(*other));

  // A payload that is not base64, or an empty payload after the prefix, also unprotects to empty
  // text.
  EXPECT_EQ(unprotect_token(app().folders.data_dir, "qmdp1:not base64!"), "");
  EXPECT_EQ(unprotect_token(app().folders.data_dir, "qmdp1:"), "");
  // With the key file gone, even a well-formed saved token reads as empty.
  fs::remove(key_file());
  EXPECT_EQ(unprotect_token(app().folders.data_dir, deserialize_app_config(saved)->token), "");
}

TEST_F(ConfigFile, SaveFailsWithoutWritingTheTokenInClearWhenTheKeyCannotBeMade) {
  // A regular file in place of data_dir keeps the key from being made. The save then fails before
  // config.json is written, and its error text names the key but not the token.
  write_file(app().folders.data_dir, "a file where the key folder should be");
  auto r = save_config(app(), AppConfig{"secret-tok", "s", 1, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("令牌密钥"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("secret-tok"), std::string::npos);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFile, ReportsTheIoErrorTextAlone) {
  // A folder named config.json gives the EISDIR text alone, with no prefix.
  fs::create_directories(file());  // a folder named config.json
  auto r = load_config(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");

  fs::remove(file());
  // A byte pair that is not UTF-8 fails the load with its own text before any parsing.
  write_file(file(), "{\"token\":\"\xC3\x28\"}");
  r = load_config(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");

  write_file(file(), "{\n  \"token\": \"t\",\n  \"server\": \"s\"\n}");
  r = load_config(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `port` at line 4 column 1");
  // A failed load does not rewrite the file.
  EXPECT_EQ(read_file(file()), "{\n  \"token\": \"t\",\n  \"server\": \"s\"\n}");  // left untouched
}

// A config.json that is not a plain file of a sane size fails at once with an
// I/O text: nothing waits on a FIFO's writer or reads a device without end.
TEST_F(ConfigFile, ReadsOnlyARegularFileOfAtMostSixteenMebibytes) {
  struct Case {
    const char* title;
    std::function<void(const fs::path&)> lay_out;
    const char* error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"one byte past 16 MiB", [](const fs::path& p) { write_file(p, ""); fs::resize_file(p, (16u << 20) + 1); },
       "File too large (os error 27)"},
      {"exactly 16 MiB", [](const fs::path& p) {
         std::string text = "{\"token\":\"t\",\"server\":\"s\",\"port\":1}";
         // Valid JSON padded with trailing spaces to exactly 16777216 bytes; trailing white space
         // is allowed, so it loads.
         write_file(p, text + std::string((16u << 20) - text.size(), ' '));
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case starts from a clean path, and the parent is recreated because a load alone does
    // not create config_dir.
    fs::remove(file());
    fs::create_directories(file().parent_path());
    c.lay_out(file());
    auto r = load_config(app());
    // An empty error text marks a case that must load.
    if (*c.error == 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->port, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ConfigFile, SaveIntoAReadOnlyFolderFailsAndLeavesTheOldFileWhole) {
  AppConfig old{"", "old", 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_config(app(), old));
  auto before = read_file(file());
  // Owner read and execute only, so nothing new can be created in config_dir.
  fs::permissions(app().folders.config_dir, fs::perms::owner_read | fs::perms::owner_exec);
  {
    test::PermissionChecksOn checks;
    auto r = save_config(app(), AppConfig{"", "new", 2, std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  }
  // Write permission is restored so the file can be read back and the folder cleaned up.
  fs::permissions(app().folders.config_dir, fs::perms::owner_all);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(fs::directory_iterator(app().folders.config_dir)->path().filename(), "config.json");
}

TEST_F(ConfigFile, WriteFailingHalfwayLeavesTheOldFileAndNoTemporaryFile) {
  AppConfig old{"", "old", 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_config(app(), old));
  auto before = read_file(file());
  // SIGXFSZ is ignored so that exceeding RLIMIT_FSIZE makes the write fail with EFBIG instead of
  // ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // A 16-byte limit: the new form, with a 200-character server, cannot fit.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = save_config(app(), AppConfig{"", std::string(200, 'x'), 2, std::nullopt, std::nullopt});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file()), before);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(app().folders.config_dir)) ++entries;
  // Only config.json remains, so no temporary file was left.
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, ConcurrentSavesAndLoadsNeverSeeATornFile) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 25;
  std::set<std::string> servers;
  for (int w = 0; w < kWriters; ++w) {
    // Each server name is unique by writer and index and padded with i*97 'p' characters, up to
    // 2328 for i = 24. Saves therefore differ in size, and a torn read would give a name outside
    // the set or fail to parse.
    for (int i = 0; i < kSaves; ++i) servers.insert("https://relay-" + std::to_string(w) + "-" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 97), 'p'));
  }
  // Seeded first so that readers never see a missing file.
  ASSERT_TRUE(save_config(app(), AppConfig{"tok", *servers.begin(), 1, 1, "n"}));
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> bad{0};
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        auto server = "https://relay-" + std::to_string(w) + "-" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 97), 'p');
        if (!save_config(app(), AppConfig{"tok", server, 1, 1, "n"})) ++bad;
      }
      // When the last writer finishes, the count reaches 0 and the readers stop.
      --writers_left;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        auto c = load_config(app());
        ++loads;
        // Any failed load, wrong token or unknown server counts as bad.
        if (!c || c->token != "tok" || !servers.contains(c->server)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  // The readers must have overlapped the writers at least once.
  EXPECT_GT(loads, 0);
}

// Eight threads protect tokens at once in a data folder that does not exist yet. Every stored
// token must then unprotect with the one key left on disk, so all threads ended up using the same
// key.
TEST(TokenKey, ThreadsMakingTheKeyAtOnceAllUseOneKey) {
  test::TempDir tmp;
  auto dir = tmp / "data";
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = protect_token(dir, "tok-" + std::to_string(i));
      // A failed protect leaves stored[i] empty, which fails the check below.
      if (r) stored[i] = *r;
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(unprotect_token(dir, stored[i]), "tok-" + std::to_string(i));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);  // token.key only, no leftover temporary files
}

// has_token is false when the token is empty after trimming Unicode white space from both ends.
// This covers ASCII controls, the ideographic space, no-break spaces and line and paragraph
// separators.
TEST(HasToken, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* token;
    bool expected;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"\t\r\n\v\f", false},
      {"\u3000", false},
      {"\u00a0\u2028\u2029\u0085\u1680\u2000\u200a\u202f\u205f", false},
      {"a", true},
      {"  a  ", true},
      {"\u3000令牌\u3000", true},
      {"\u200b", true},  // zero width space is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_token(AppConfig{c.token, "s", 1, std::nullopt, std::nullopt}), c.expected) << c.token;
  }
  EXPECT_EQ(base::trim_unicode("\u3000 a b\u00a0\n"), "a b");
  // trim_unicode trims only white space; a byte that is not UTF-8 in the middle is kept as it is.
  EXPECT_EQ(base::trim_unicode(" \xff "), "\xff");
}

// config_or_default returns default_config on a failed load and the loaded record otherwise.
TEST(ConfigOrDefault, FallsBackToTheDefaultsOnAFailedLoad) {
  test::TestApp t;
  std::expected<AppConfig, std::string> failed = std::unexpected(std::string("x"));
  EXPECT_EQ(config_or_default(*t.app, failed), default_config(*t.app));
  AppConfig c{"t", "s", 9, 1, "n"};
  EXPECT_EQ(config_or_default(*t.app, c), c);
}

}  // namespace
}  // namespace qm::core
