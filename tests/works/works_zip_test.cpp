#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/desk.h"
#include "support/core_privileges.h"
#include "works/commands.h"
#include "works/download.h"
#include "works/publish.h"
#include "works/unpack.h"
#include "works/works_zip.h"
#include "works/zip_pack.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;

// The process id in the file name keeps two running clients from sharing one temporary zip, and
// TMPDIR is pointed at a fresh folder so the expected path can be built exactly.
TEST(WorksZipTempPath, CarriesTheProcessIdInTheTemporaryFolder) {
  TempDir tmp;
  EnvGuard g("TMPDIR", tmp.path().string());
  EXPECT_EQ(works_zip_temp_path(), tmp.path() / ("quillmoth-works-" + std::to_string(::getpid()) + ".zip"));
}

// Of the nine files laid out, seven are packed: five under workspace, the session and the paste.
// The empty folders add no entries and other/ is not one of the packed folders.
TEST(PackWorks, WritesEntriesInDeskOrderFilesBeforeSubfoldersWithFixedOptions) {
  TempDir d;
  fs::path home = d / "home";
  write_file(home / "pastes/p.txt", "paste");
  write_file(home / "workspace/top.txt", "top");
  write_file(home / "workspace/game/index.html", "<html></html>");
  write_file(home / "workspace/game/js/app.js", "alert(1)");
  write_file(home / "workspace/.hidden", "dot file kept");
  write_file(home / "sessions/--p--/s1/session.jsonl", "{}\n");
  write_file(home / "workspace/作品/说明.txt", "中文");
  fs::create_directories(home / "workspace/empty/deeper");
  write_file(home / "other/not-packed.txt", "x");
  fs::path zip = d / "out.zip";
  ASSERT_TRUE(pack_works(home, zip));

  auto entries = read_zip(zip);
  auto names = names_of(entries);
  ASSERT_EQ(names.size(), 7u);
  // Desk folder order, and within workspace a folder's files before its subfolders.
  std::vector<std::string> ws(names.begin(), names.begin() + 5);
  EXPECT_EQ(names[5], "sessions/--p--/s1/session.jsonl");
  EXPECT_EQ(names[6], "pastes/p.txt");
  // pos returns 5 for a name missing from ws, so each EXPECT_LT(pos(n), 5) also checks that the
  // name is present.
  auto pos = [&](const std::string& n) { return std::find(ws.begin(), ws.end(), n) - ws.begin(); };
  for (auto n : {"workspace/top.txt", "workspace/.hidden", "workspace/game/index.html", "workspace/game/js/app.js",
                 "workspace/作品/说明.txt"})
    EXPECT_LT(pos(n), 5) << n;
  EXPECT_LT(pos("workspace/top.txt"), pos("workspace/game/index.html"));
  EXPECT_LT(pos("workspace/.hidden"), pos("workspace/作品/说明.txt"));
  EXPECT_LT(pos("workspace/game/index.html"), pos("workspace/game/js/app.js"));
  // Subfolders are walked whole one after the other.
  bool game_first = pos("workspace/game/index.html") < pos("workspace/作品/说明.txt");
  if (game_first) {
    EXPECT_LT(pos("workspace/game/js/app.js"), pos("workspace/作品/说明.txt"));
  } else {
    EXPECT_LT(pos("workspace/作品/说明.txt"), pos("workspace/game/index.html"));
  }

  for (const auto& e : entries) {
    if (e.name == "workspace/作品/说明.txt") {
      EXPECT_EQ(e.data, "中文");
    }
  }

  // These checks read the raw records because libzip hides the stored flags, dates and attributes.
  std::string bytes = read_file(zip);
  for (const RawEntry& e : central_directory(bytes)) {
    SCOPED_TRACE(e.name);
    EXPECT_FALSE(e.name.ends_with("/"));
    EXPECT_EQ(e.name.find('\\'), std::string::npos);
    // Method 8 is Deflate. The date and time are the same constants for every entry, so no file's
    // modification time reaches the archive.
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.dos_date, 0x0021);
    EXPECT_EQ(e.dos_time, 0);
    // The upper 16 bits of the external attributes hold a Unix mode, here a regular file with
    // permissions 0644.
    EXPECT_EQ(e.external >> 16, 0100644u);
    EXPECT_EQ(e.made_by >> 8, 3);  // Unix
    EXPECT_EQ(e.flags & 1, 0);     // not encrypted
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Bit 11 is the UTF-8 name flag. It must be set exactly when the name has a byte of 0x80 or
    // more, so 说明.txt carries it and top.txt does not.
    EXPECT_EQ((e.flags & 0x0800) != 0, !ascii);
    EXPECT_EQ(e.extra.find("\x01\x00"), std::string::npos) << "no ZIP64 extra field";
  }
}

// An archive with no entries is just the 22-byte end-of-central-directory record, and the old
// content shows that the file is truncated rather than appended to.
TEST(PackWorks, ADeskWithoutFoldersGivesAnArchiveOfTheEndRecordOnly) {
  TempDir d;
  fs::create_directories(d / "home");
  write_file(d / "out.zip", "old content that must go");
  ASSERT_TRUE(pack_works(d / "home", d / "out.zip"));
  std::string bytes = read_file(d / "out.zip");
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06", 4));
  EXPECT_TRUE(read_zip(d / "out.zip").empty());
}

// The unreadable locked.txt is skipped rather than failing the pack. The link back to workspace
// adds nothing under a/loop, while the link to an outside folder is followed, giving linked.txt.
TEST(PackWorks, LeavesOutFilesThatCannotBeOpenedAndFollowsFolderLinksWithoutLooping) {
  TempDir d;
  fs::path home = d / "home";
  write_file(home / "workspace/a/b.txt", "b");
  write_file(home / "workspace/locked.txt", "secret");
  ::chmod((home / "workspace/locked.txt").c_str(), 0);
  fs::create_directory_symlink(home / "workspace", home / "workspace/a/loop");
  write_file(d / "outside/linked.txt", "via link");
  fs::create_directory_symlink(d / "outside", home / "workspace/shared");
  PermissionChecksOn perms;
  ASSERT_TRUE(pack_works(home, d / "out.zip"));
  auto names = names_of(read_zip(d / "out.zip"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"workspace/a/b.txt", "workspace/shared/linked.txt"}));
}

// 4 GiB is just past what a 32-bit size field can hold. Without ZIP64 the writer refuses it, and
// the error names the entry. resize_file makes the file sparse, so the test needs little real disk
// space.
TEST(PackWorks, FailsWithTheWriterTextForAFileOfFourGibibytes) {
  TempDir d;
  fs::path home = d / "home";
  write_file(home / "workspace/small.txt", "s");
  {
    std::ofstream big(home / "workspace/big.bin");
  }
  fs::resize_file(home / "workspace/big.bin", 4ull << 30);  // sparse
  auto r = pack_works(home, d / "out.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("打包失败(workspace/big.bin):")) << r.error();
}

// The parent folder does not exist, so creating the zip fails and the text comes from the creation
// message.
TEST(PackWorks, ReportsAZipFileThatCannotBeCreated) {
  TempDir d;
  auto r = pack_works(d / "home", d / "missing-folder/out.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建临时作品包失败:")) << r.error();
}

// The PackItem claims a size for a path that was never created. Both a 10-byte and a 9 MiB size
// are tried, and each must fail with the entry name followed by the system's text.
TEST(WriteZip, AFileThatVanishesBeforeItIsCopiedFailsWithItsEntryName) {
  TempDir d;
  for (std::uint64_t size : {std::uint64_t{10}, std::uint64_t{9} << 20}) {
    std::vector<PackItem> items{{"workspace/gone.bin", d / "gone.bin", size}};
    auto r = write_zip(d / "out.zip", items, "创建临时作品包失败:{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("打包失败(workspace/gone.bin):No such file")) << r.error();
  }
}

// The walk saw a plain file; a FIFO or device put in its place before the
// copy fails the pack at once instead of holding the desk lock for good.
TEST(WriteZip, AFileSwappedForAFifoOrDeviceBeforeItIsCopiedFailsAtOnce) {
  // Only the FIFO and device kinds from hostile_files are used here. ends_within fails the test if
  // write_zip hangs on opening one of them.
  for (const auto& h : hostile_files()) {
    std::string_view title = h.title;
    if (title.find("FIFO") == std::string_view::npos && title.find("device") == std::string_view::npos) continue;
    for (std::uint64_t size : {std::uint64_t{10}, std::uint64_t{9} << 20}) {
      SCOPED_TRACE(std::string(h.title) + ", " + std::to_string(size) + " bytes");
      TempDir d;
      h.lay_out(d / "swapped.bin", 0);
      std::vector<PackItem> items{{"workspace/swapped.bin", d / "swapped.bin", size}};
      std::expected<void, std::string> r;
      ASSERT_TRUE(ends_within([&] { r = write_zip(d / "out.zip", items, "创建临时作品包失败:{}"); })) << "the pack blocked";
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("打包失败(workspace/swapped.bin):not a regular file")) << r.error();
    }
  }
}

// The 9 MiB file gets varied bytes from a multiply-and-shift so Deflate cannot shrink it to almost
// nothing. 52 entries means big.bin, empty.txt and f0 to f49, where f0 is empty too.
TEST(WriteZip, SmallAndLargeFilesReadBackTheSame) {
  TempDir d;
  std::string big(9u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(d / "home/workspace/big.bin", big);
  write_file(d / "home/workspace/empty.txt", "");
  for (int i = 0; i < 50; ++i) write_file(d / ("home/workspace/f" + std::to_string(i)), std::string(i * 1000, 'a' + i % 26));
  ASSERT_TRUE(pack_works(d / "home", d / "out.zip"));
  auto entries = read_zip(d / "out.zip");
  ASSERT_EQ(entries.size(), 52u);
  // Every entry is compared with the file on disk at the same relative name, which also checks
  // that names map back to their paths.
  for (const auto& e : entries) EXPECT_EQ(e.data, read_file(d / "home" / e.name)) << e.name;
  for (const RawEntry& e : central_directory(read_file(d / "out.zip"))) {
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.dos_date, 0x21);
  }
}

// The fixture's desk is signed in with tok-123 and child 42. Some tests build their own Desk
// instead to change the token.
struct UploadFixture : ::testing::Test {
  Desk desk;
};

// The reply body's size equals the returned count, so upload_works reports the bytes it sent, and
// the temporary zip is gone once the upload finishes.
TEST_F(UploadFixture, SendsTheZipWithTheUntrimmedTokenAndRemovesTheTemporaryZip) {
  Desk d(" tok-with-blanks ");
  d.put("workspace/game/index.html", "<p>hi</p>");
  d.account.set_reply("POST", "/api/v1/works/upload", {200, R"({"ok":true})"});
  auto n = upload_works(d.app());
  ASSERT_TRUE(n) << n.error();
  auto reqs = d.account.requests_to("/api/v1/works/upload");
  ASSERT_EQ(reqs.size(), 1u);
  // The blank after the token is lost in the header's framing; the one before shows it went untrimmed.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer  tok-with-blanks");
  EXPECT_EQ(reqs[0].header("content-type"), "application/zip");
  EXPECT_EQ(*n, reqs[0].body.size());
  write_file(d.t.root / "got.zip", reqs[0].body);
  EXPECT_EQ(names_of(read_zip(d.t.root / "got.zip")), std::vector<std::string>{"workspace/game/index.html"});
  EXPECT_FALSE(fs::exists(works_zip_temp_path(d.app())));
}

// An empty error string still gives the prefix with nothing after it. A non-JSON body or a
// non-string error gives the fallback text. The temporary zip is removed after each failure too.
TEST_F(UploadFixture, FailuresCarryTheServiceTextOrTheFallback) {
  struct Case {
    CannedReply reply;
    std::string text;
  } cases[] = {
      {{500, R"({"error":"存储已满"})"}, "放进百宝箱失败:存储已满"},
      {{500, R"({"error":""})"}, "放进百宝箱失败:"},
      {{502, "<html>bad gateway</html>", "text/html"}, "放进百宝箱失败:上传失败,请稍后重试"},
      {{403, R"({"error":7})"}, "放进百宝箱失败:上传失败,请稍后重试"},
  };
  for (const auto& c : cases) {
    desk.account.set_reply("POST", "/api/v1/works/upload", c.reply);
    auto r = upload_works(desk.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(fs::exists(works_zip_temp_path(desk.app())));
  }
}

TEST_F(UploadFixture, ABlankTokenSendsNothing) {
  Desk d("  \t ");
  auto r = upload_works(d.app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "还没登录,先开工再收宝贝");
  auto meta = works_meta_blocking(d.app());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->dump(), R"({"has_works":false,"size":0})");
  EXPECT_TRUE(d.account.requests().empty());
}

// Port 1 on loopback has no listener, so the request fails before any reply, and the cause appears
// inside the parentheses.
TEST_F(UploadFixture, NoReplyGivesTheNetworkText) {
  core::BuildSettings s = loopback_settings("http://127.0.0.1:1");
  auto r = upload_works_bytes(s, "t", "zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("网络问题,宝贝没能放进百宝箱,请检查网络后重试(")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")"));
}

// A 401 still yields size 7, so the status is ignored. A negative, fractional or string size, or a
// body that is not JSON, all become size 0, and has_works follows size > 0.
TEST_F(UploadFixture, MetaReadsTheSizeWhateverTheStatus) {
  struct Case {
    CannedReply reply;
    std::string json;
  } cases[] = {
      {{401, R"({"size":7})"}, R"({"has_works":true,"size":7})"},
      {{200, R"({"size":0})"}, R"({"has_works":false,"size":0})"},
      {{200, R"({"size":-1})"}, R"({"has_works":false,"size":0})"},
      {{200, R"({"size":1.5})"}, R"({"has_works":false,"size":0})"},
      {{200, R"({"size":"9"})"}, R"({"has_works":false,"size":0})"},
      {{200, "not json", "text/plain"}, R"({"has_works":false,"size":0})"},
  };
  for (const auto& c : cases) {
    desk.account.set_reply("GET", "/api/v1/works/meta", c.reply);
    auto r = works_meta_blocking(desk.app());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), c.json);
  }
  auto reqs = desk.account.requests_to("/api/v1/works/meta");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].method, "GET");
}

// Each works reply read as JSON: nesting at the config.json reader's limit is
// read, one level deeper or 100,000 levels are treated as a reply that is not
// JSON, without a crash.
TEST_F(UploadFixture, WorksRepliesNestedPastTheLimitAreReadAsRepliesThatAreNotJson) {
  // For depth 3 and head {"size":7,"x": this gives {"size":7,"x":[[]]}, the outer object plus two
  // arrays, three levels in all.
  auto nested = [](const std::string& head, std::size_t depth) {
    // head opens the outer object, the first level.
    return head + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  desk.put("workspace/game/index.html", "<h1>g</h1>");
  for (std::size_t depth : {std::size_t{127}, std::size_t{128}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    // 127 levels are read and 128 are not, matching the config.json reader's limit.
    const bool readable = depth <= 127;
    desk.account.set_reply("GET", "/api/v1/works/meta", {200, nested(R"({"size":7,"x":)", depth)});
    auto meta = works_meta_blocking(desk.app());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->dump(), readable ? R"({"has_works":true,"size":7})" : R"({"has_works":false,"size":0})");

    desk.account.set_reply("POST", "/api/v1/works/upload", {403, nested(R"({"error":"满了","x":)", depth)});
    auto upload = upload_works(desk.app());
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error(), readable ? "放进百宝箱失败:满了" : "放进百宝箱失败:上传失败,请稍后重试");

    desk.account.set_reply("POST", "/api/v1/works/publish", {403, nested(R"({"error":"名额用完","x":)", depth)});
    auto refused = works_publish_blocking(desk.app(), "game", "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), readable ? "发布作品失败:名额用完" : "发布作品失败:发布失败,请稍后重试");

    desk.account.set_reply("POST", "/api/v1/works/publish", {200, nested(R"({"url":"https://x.example/g","x":)", depth)});
    auto published = works_publish_blocking(desk.app(), "game", "t");
    if (readable) {
      ASSERT_TRUE(published) << published.error();
      EXPECT_EQ((*published)["url"], "https://x.example/g");
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error(), "服务响应异常:recursion limit exceeded at line 1 column 160");
    }
  }
}

// Bytes are divided by 1024 and rounded down, then raised to at least 1: 5000 gives 4, while 800
// and 0 give 1.
TEST(UploadedMessage, RoundsDownToKilobytesButNeverBelowOne) {
  EXPECT_EQ(uploaded_message(800), "宝贝已放进百宝箱!(1 KB)");
  EXPECT_EQ(uploaded_message(5000), "宝贝已放进百宝箱!(4 KB)");
  EXPECT_EQ(uploaded_message(0), "宝贝已放进百宝箱!(1 KB)");
}

// The main window starts hidden. Each tray upload emits one works-uploaded event, the success
// message showing 1 KB for the tiny zip, and the window ends visible.
TEST_F(UploadFixture, TheTrayUploadShowsMainAndEmitsWorksUploaded) {
  desk.t.shell.create_window({.label = "main", .content = platform::AppPage{"index.html"}, .visible = false});
  desk.put("workspace/a.txt", "a");
  desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
  notify_works_uploaded(desk.app());
  desk.account.set_reply("POST", "/api/v1/works/upload", {500, R"({"error":"坏了"})"});
  notify_works_uploaded(desk.app());
  auto events = desk.t.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "works-uploaded");
  EXPECT_EQ(events[0].payload.dump(), R"j({"msg":"宝贝已放进百宝箱!(1 KB)","ok":true})j");
  EXPECT_EQ(events[1].payload.dump(), R"({"msg":"放进百宝箱失败:坏了","ok":false})");
  EXPECT_TRUE(desk.t.shell.window("main")->visible);
}

// With no main window the upload still happens once, but no event is emitted.
TEST_F(UploadFixture, TheTrayUploadEmitsNothingWithoutWindowMain) {
  desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
  notify_works_uploaded(desk.app());
  EXPECT_TRUE(desk.t.shell.events().empty());
  EXPECT_EQ(desk.account.requests_to("/api/v1/works/upload").size(), 1u);
}

// What the harness left where an entry goes is neither waited on nor
// written through: a FIFO or a link there fails the unpack at once.
TEST(UnpackWorks, AFifoOrLinkWhereAnEntryGoesFailsAtOnceAndWritesNothingThrough) {
  for (const auto& h : hostile_files()) {
    std::string_view title = h.title;
    if (title.find("FIFO") == std::string_view::npos && title.find("device") == std::string_view::npos) continue;
    SCOPED_TRACE(h.title);
    TempDir d;
    fs::path home = d / "home";
    fs::path zip = d / "w.zip";
    make_zip(zip, {{"workspace/a.txt", "new"}});
    h.lay_out(home / "workspace/a.txt", 0);
    std::expected<void, std::string> r;
    ASSERT_TRUE(ends_within([&] { r = unpack_works(zip, home); })) << "the unpack blocked";
    ASSERT_FALSE(r);
    // A FIFO without a reader refuses a non-blocking writer; a link is not
    // followed (the path check already turns away a link to a FIFO).
    // The file system's refusals name the step and the file written.
    const std::string& e = r.error();
    // The home path is canonicalised because the error names the resolved path of the file being
    // written.
    const bool named = e.starts_with("解压作品失败(" + fs::canonical(home).string() + "/workspace/");
    EXPECT_TRUE((named && e.ends_with("):No such device or address (os error 6)")) ||
                (named && e.ends_with("):Too many levels of symbolic links (os error 40)")) ||
                e == "作品包内容不安全(非法路径:workspace/a.txt),已停止解压")
        << e;
  }
}

// put_nul_in_zip_name puts a NUL at offset 16, the '#' right after ok.txt, and at offset 7, the
// '#' after pastes/. The first name is then cut before ../../evil.sh, and the second becomes just
// the folder pastes, so that folder is made but holds no file.
TEST(UnpackWorks, CutsAnEntryNameAtItsFirstNul) {
  TempDir d;
  fs::path home = d / "home";
  fs::create_directories(home);
  fs::path zip = d / "nul.zip";
  make_zip(zip, {{"workspace/ok.txt#/../../evil.sh", "1"}, {"pastes/#tail.txt", "2"}});
  put_nul_in_zip_name(zip, "workspace/ok.txt#/../../evil.sh", 16);
  put_nul_in_zip_name(zip, "pastes/#tail.txt", 7);
  auto r = unpack_works(zip, home);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(home)) found.push_back(fs::relative(e.path(), home).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"pastes", "workspace", "workspace/ok.txt"}));
  EXPECT_EQ(read_file(home / "workspace/ok.txt"), "1");
}

}  // namespace
}  // namespace qm::works
