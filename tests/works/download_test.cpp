/*
 * Tests how downloaded works are cleaned, unpacked and put in place. The sanitize_entry_name cases
 * show which parts of a zip entry name survive. The Unpack tests run unpack_works on zips written
 * into a TempDir, and the Download tests run works_download_blocking against canned account
 * replies. The reply-shape tests use ShapedReplyServer to break the transfer at socket level, then
 * check the desk and the temporary folder.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "works/download.h"
#include "works/unpack.h"
#include "works/works_zip.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;

TEST(SanitizeEntryName, KeepsOnlyOrdinaryComponents) {
  // Climbing parts, roots, drive letters, UNC prefixes, "." and empty parts are dropped, and both
  // slash kinds split components. ".." is dropped rather than resolved, so a/./b//c/../d keeps c.
  // Everything from an embedded NUL on is ignored, and a name with nothing left gives an empty
  // string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"workspace/game/index.html", "workspace/game/index.html"},
      {"../../x.txt", "x.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"C:\\temp\\x.txt", "temp/x.txt"},
      {"c:x.txt", "x.txt"},
      {"\\\\server\\share\\dir\\f", "dir/f"},
      {"\\\\?\\C:\\deep\\f", "deep/f"},
      {"a/./b//c/../d", "a/b/c/d"},
      {"a\\b/c", "a/b/c"},
      {std::string("ok.txt\0/../../evil", 19), "ok.txt"},
      {"..", ""},
      {"workspace/game/", "workspace/game"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_entry_name(c.in), c.out) << c.in;
}

// Fixture: an existing empty home folder, with a zip path beside it in the same TempDir.
struct Unpack : ::testing::Test {
  TempDir d;
  fs::path home = d / "home";
  fs::path zip = d / "in.zip";
  void SetUp() override { fs::create_directories(home); }
};

// pack_works and unpack_works round-trip nested paths, a non-ASCII name and a 100000-byte file.
TEST_F(Unpack, ReadsBackWhatPackWorksWrote) {
  TempDir src;
  write_file(src / "workspace/game/index.html", "<h1>hi</h1>");
  write_file(src / "sessions/--k--/s/session.jsonl", "{\"id\":\"s\"}\n");
  write_file(src / "pastes/中文.txt", std::string(100000, 'x'));
  ASSERT_TRUE(pack_works(src.path(), zip));
  ASSERT_TRUE(unpack_works(zip, home));
  EXPECT_EQ(read_file(home / "workspace/game/index.html"), "<h1>hi</h1>");
  EXPECT_EQ(read_file(home / "sessions/--k--/s/session.jsonl"), "{\"id\":\"s\"}\n");
  EXPECT_EQ(read_file(home / "pastes/中文.txt"), std::string(100000, 'x'));
}

// Climbing and drive names land inside home after cleaning, and nothing reaches the TempDir above
// it; an entry ending in "/" becomes a folder.
TEST_F(Unpack, PutsClimbingAndDriveNamesInsideTheHomeAndMakesFolderEntries) {
  make_zip(zip, {{"../../x.txt", "x"}, {"C:\\temp\\y.txt", "y"}, {"workspace/game/", ""}});
  ASSERT_TRUE(unpack_works(zip, home));
  EXPECT_EQ(read_file(home / "x.txt"), "x");
  EXPECT_EQ(read_file(home / "temp/y.txt"), "y");
  EXPECT_TRUE(fs::is_directory(home / "workspace/game"));
  EXPECT_FALSE(fs::exists(d / "x.txt"));
}

// home/workspace links outside, so the second entry is refused. The entry before it stays written,
// the one after it is never extracted, and nothing lands outside.
TEST_F(Unpack, StopsAtAnEntryThroughALinkThatLeadsOutOfTheHome) {
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", home / "workspace");
  make_zip(zip, {{"pastes/first.txt", "1"}, {"workspace/evil.txt", "e"}, {"pastes/later.txt", "2"}});
  auto r = unpack_works(zip, home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "作品包内容不安全(非法路径:workspace/evil.txt),已停止解压");
  EXPECT_TRUE(fs::exists(home / "pastes/first.txt"));
  EXPECT_FALSE(fs::exists(home / "pastes/later.txt"));
  EXPECT_FALSE(fs::exists(d / "outside/evil.txt"));
}

// Writing through the dangling link would create its target outside home; the unpack must fail and
// leave that target uncreated.
TEST_F(Unpack, RefusesAFileEntryOnADanglingLink) {
  fs::create_symlink(d / "nowhere/target.txt", home / "trap.txt");
  make_zip(zip, {{"trap.txt", "e"}});
  auto r = unpack_works(zip, home);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(d / "nowhere"));
}

// A link whose target is inside home is followed.
TEST_F(Unpack, FollowsALinkThatStaysInsideTheHome) {
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "workspace");
  make_zip(zip, {{"workspace/ok.txt", "ok"}});
  ASSERT_TRUE(unpack_works(zip, home));
  EXPECT_EQ(read_file(home / "real/ok.txt"), "ok");
}

TEST_F(Unpack, ReportsACrcMismatchWithTheReaderText) {
  make_zip(zip, {{"workspace/a.txt", std::string(5000, 'a')}});
  std::string bytes = read_file(zip);
  // Flip the CRC in the local header and in the central directory alike.
  bytes[14] ^= 0x55;
  // The central directory record starts with PK\x01\x02 and its CRC sits 16 bytes in, as the local
  // header's sits at 14. Both are flipped alike, so the mismatch is against the data.
  size_t cd = bytes.find(std::string("PK\x01\x02", 4));
  bytes[cd + 16] ^= 0x55;
  write_file(zip, bytes);
  auto r = unpack_works(zip, home);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("CRC"), std::string::npos) << r.error();
}

// Open failures and format failures get different prefixes; with both the zip and home missing,
// the open error is the one reported.
TEST_F(Unpack, NamesAMissingFileAndAFileThatIsNoZip) {
  auto r = unpack_works(d / "missing.zip", home);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("打开作品包失败:")) << r.error();
  write_file(zip, "this is not a zip at all, not even close......");
  r = unpack_works(zip, home);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("作品包不是有效 zip:")) << r.error();
  r = unpack_works(d / "missing.zip", d / "no-home");
  EXPECT_TRUE(r.error().starts_with("打开作品包失败:"));
}

// A valid zip fails once the missing home has to be resolved.
TEST_F(Unpack, AHomeThatDoesNotExistCannotBeResolved) {
  make_zip(zip, {{"a.txt", "a"}});
  auto r = unpack_works(zip, d / "no-home");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("目标目录异常:")) << r.error();
}

// Bytes of a zip built by make_zip, for use as a reply body.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir t;
  make_zip(t / "z.zip", entries);
  return read_file(t / "z.zip");
}

struct Download : ::testing::Test {
  Desk desk;
  // Lists what stands in home/archived; a missing folder gives an empty list, since its error code
  // is swallowed.
  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(desk.home / "archived", ec)) out.push_back(e.path());
    return out;
  }
};

// On success the old desk moves into an archived folder with a _replaced_ prefix and the staging
// zip is removed. The request carries the desk's bearer token and no query.
TEST_F(Download, ReplacesTheDeskAndKeepsTheOldOneInABackup) {
  desk.put("workspace/old.txt", "old");
  std::string body = zip_of({{"workspace/new/index.html", "new"}, {"pastes/p.txt", "p"}});
  desk.account.set_reply("GET", "/api/v1/works/download", {200, body, "application/zip"});
  auto r = works_download_blocking(desk.app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"size":)" + std::to_string(body.size()) + "}");
  EXPECT_EQ(read_file(desk.home / "workspace/new/index.html"), "new");
  EXPECT_FALSE(fs::exists(desk.home / "workspace/old.txt"));
  auto backups = archives();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with("_replaced_"));
  EXPECT_EQ(read_file(backups[0] / "workspace/old.txt"), "old");
  EXPECT_FALSE(fs::exists(works_zip_temp_path(desk.app())));
  auto reqs = desk.account.requests_to("/api/v1/works/download");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].query, "");
}

// The backup must find a free name: the five folders named for now to now+4 stay intact, and
// exactly one of the six folders then holds the current desk.
TEST_F(Download, AFetchNeverReplacesAnEarlierBackupOfTheSameSecond) {
  // Backups of this second and the next few stand where this fetch's backup
  // would go by its time alone.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 5; ++i)
    write_file(desk.home / "archived" / ("_replaced_" + std::to_string(now + i)) / "workspace/kept.txt", std::to_string(i));
  desk.put("workspace/current.txt", "current");
  desk.account.set_reply("GET", "/api/v1/works/download", {200, zip_of({{"workspace/a.txt", "a"}}), "application/zip"});
  ASSERT_TRUE(works_download_blocking(desk.app()));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(read_file(desk.home / "archived" / ("_replaced_" + std::to_string(now + i)) / "workspace/kept.txt"),
              std::to_string(i));
  auto backups = archives();
  ASSERT_EQ(backups.size(), 6u);
  auto holds_current = std::ranges::count_if(backups, [](const fs::path& b) { return fs::exists(b / "workspace/current.txt"); });
  EXPECT_EQ(holds_current, 1);
}

// With nothing to back up, no archived folder is made at all.
TEST_F(Download, AnEmptyDeskGetsNoBackupFolder) {
  desk.account.set_reply("GET", "/api/v1/works/download", {200, zip_of({{"workspace/a.txt", "a"}}), "application/zip"});
  ASSERT_TRUE(works_download_blocking(desk.app()));
  EXPECT_TRUE(archives().empty());
  EXPECT_EQ(read_file(desk.home / "workspace/a.txt"), "a");
}

// 404 maps to the empty-box text, a JSON error message is quoted, and a non-JSON body gets the
// generic text. None of these moves the old desk.
TEST_F(Download, FailedRepliesLeaveTheDeskUntouched) {
  desk.put("workspace/old.txt", "old");
  struct Case {
    CannedReply reply;
    std::string text;
  } cases[] = {
      {{404, R"({"error":"none"})"}, "百宝箱是空的,还没有宝贝上传过"},
      {{500, R"({"error":"服务器忙"})"}, "取回宝贝失败:服务器忙"},
      {{502, "<html></html>", "text/html"}, "取回宝贝失败:下载失败,请稍后重试"},
  };
  for (const auto& c : cases) {
    desk.account.set_reply("GET", "/api/v1/works/download", c.reply);
    auto r = works_download_blocking(desk.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(read_file(desk.home / "workspace/old.txt"), "old");
  EXPECT_TRUE(archives().empty());
}

TEST_F(Download, ABodyCutShortIsAReadFailure) {
  desk.account.set_reply("GET", "/api/v1/works/download",
                         {200, std::string(100000, 'z'), "application/zip", {}, false, true});
  // This reply must end in the read-failure prefix, not in an unpack error.
  auto r = works_download_blocking(desk.app());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取作品数据失败:")) << r.error();
}

// A token of only spaces counts as none, so no request reaches the account server.
TEST_F(Download, ABlankTokenMakesNoRequest) {
  Desk d("   ");
  auto r = works_download_blocking(d.app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "还没登录,先开工再取宝贝");
  EXPECT_TRUE(d.account.requests().empty());
}

// Here the backup was made before the unpack failed, so the old desk survives only in that single
// backup; the staging zip is still removed.
TEST_F(Download, ADamagedZipLeavesThePreviousDeskInItsBackup) {
  desk.put("workspace/old.txt", "old");
  std::string body = zip_of({{"workspace/a.txt", std::string(3000, 'a')}});
  body[14] ^= 0x55;
  body[body.find(std::string("PK\x01\x02", 4)) + 16] ^= 0x55;
  desk.account.set_reply("GET", "/api/v1/works/download", {200, body, "application/zip"});
  auto r = works_download_blocking(desk.app());
  ASSERT_FALSE(r);
  auto backups = archives();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0] / "workspace/old.txt"), "old");
  EXPECT_FALSE(fs::exists(works_zip_temp_path(desk.app())));
}


// Leftovers of a download in the temporary folder: the staging zip or a part file.
std::vector<std::string> download_leftovers(const core::App& app) {
  std::vector<std::string> out;
  std::error_code ec;
  // Entries starting with quillmoth-works- in the staging zip's folder.
  for (const auto& e : fs::directory_iterator(works_zip_temp_path(app).parent_path(), ec))
    if (e.path().filename().string().starts_with("quillmoth-works-")) out.push_back(e.path().filename().string());
  return out;
}

// Each shape breaks the reply at a different point, and only the trickled 2xx body succeeds. The
// empty 2xx body gets as far as unpacking, so it skips the untouched-desk checks. Every case must
// leave no staging or part file behind.
TEST(WorksDownloadReplyShapes, ABodyThatBreaksAfterTheStatusIsAReadFailureAndTheDeskStays) {
  TempDir src;
  make_zip(src / "w.zip", {{"workspace/new/index.html", "<p>new</p>"}});
  const std::string zip = read_file(src / "w.zip");
  struct Case {
    const char* name;
    int status;
    std::string body;
    BodyShape shape;
    const char* expected;  // the whole text, or its head when it ends in ":"
    bool fetched;          // the desk now holds the new works
  } cases[] = {
      {"2xx, cut body", 200, zip, BodyShape::Cut, "读取作品数据失败:", false},
      {"2xx, cut before its first byte", 200, zip, BodyShape::CutAtStart, "读取作品数据失败:", false},
      {"2xx, late body", 200, zip, BodyShape::Late, "读取作品数据失败:", false},
      {"2xx, trickled body", 200, zip, BodyShape::Trickle, nullptr, true},
      {"2xx, no body", 200, "", BodyShape::None, "作品包不是有效 zip:", false},
      {"404, late body", 404, R"({"error":"x"})", BodyShape::Late, "百宝箱是空的,还没有宝贝上传过", false},
      {"500, cut body", 500, R"({"error":"坏了"})", BodyShape::Cut, "取回宝贝失败:下载失败,请稍后重试", false},
      {"500, trickled body", 500, R"({"error":"坏了"})", BodyShape::Trickle, "取回宝贝失败:坏了", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 ms trickle gap keeps the trickled cases short.
    ShapedDesk desk({c.status, c.body, c.shape, "application/zip", std::chrono::milliseconds(1)});
    desk.put("workspace/old/index.html", "<p>old</p>");
    auto r = works_download_blocking(desk.app());
    if (!c.expected) {
      ASSERT_TRUE(r) << r.error();
      // size is the byte count of the zip that was written.
      EXPECT_EQ((*r)["size"], zip.size());
    } else {
      ASSERT_FALSE(r);
      expect_error_text(r.error(), c.expected);
    }
    EXPECT_EQ(fs::exists(desk.home / "workspace/new/index.html"), c.fetched);
    bool no_backup = !fs::exists(desk.home / "archived");
    if (std::string(c.name) != "2xx, no body" && !c.fetched) {
      EXPECT_TRUE(no_backup) << "a failed transfer must not touch the desk";
      EXPECT_EQ(read_file(desk.home / "workspace/old/index.html"), "<p>old</p>");
    }
    // The front() message is only built when the check fails, that is when the list is not empty.
    EXPECT_TRUE(download_leftovers(desk.app()).empty()) << download_leftovers(desk.app()).front();
  }
}

// The listener never calls accept: the kernel completes the connection but nothing is read or
// written. The fetch must end through http_stall_limit, 1000 ms here, and report a network
// problem.
TEST(WorksDownloadReplyShapes, AServiceThatAcceptsAndNeverAnswersIsANetworkProblem) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  core::BuildSettings b = loopback_settings("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  b.http_stall_limit = std::chrono::milliseconds(1000);
  auto r = fetch_works_zip(b, "tok", TempDir() / "x.zip");
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("网络问题,没能打开百宝箱,请检查网络后重试(")) << r.error();
}

TEST(WorksDownloadReplyShapes, TheZipStreamsToItsFileWhateverItsDeclaredLength) {
  TempDir d;
  // Six copies of 3 MiB make an 18 MiB body with a declared length; the fetch returns that byte
  // count and the file holds all of it.
  const std::string big(3u << 20, 'z');  // past the bound of JSON replies: file bodies are not bounded by it
  ShapedReplyServer server({200, big + big + big + big + big + big, BodyShape::Whole, "application/zip"});
  auto r = fetch_works_zip(loopback_settings(server.base_url()), "tok", d / "w.zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 6 * big.size());
  EXPECT_EQ(fs::file_size(d / "w.zip"), 6 * big.size());
}

}  // namespace
}  // namespace qm::works
