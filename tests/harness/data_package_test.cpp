/*
 * Tests download_qel_data end to end against a loopback PackageServer, and the pieces it relies
 * on: DownloadProgressGate, zip_entry_relative_path, extract_zip and find_qel_data_dir.
 * DownloadTest::serve starts the server in one mode (declared length, chunked, not found or cut
 * off), builds a TestApp whose download host is that server, and sets QEL_DEV_BASE to
 * base/qel-data, so the deploy target and the parent folder holding the archive and extract folder
 * are fixed. Tests then check the progress events the shell recorded, the parent folder's listing,
 * the server's hit count and the returned text. Package bodies are zipped in a scratch folder and
 * read back into memory, so the server holds the only copy.
 */
#include "harness/data_package.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/package_server.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using qm::test::EnvGuard;
using qm::test::PackageServer;
using qm::test::TestApp;
using qm::test::ZipEntry;

struct Event {
  unsigned percent;
  std::string stage;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << "(" << e.percent << "," << e.stage << ")"; }

// Only "qel-download-progress" events are kept, and each payload's serialized form must begin with
// the percent key.
std::vector<Event> progress_events(const TestApp& t) {
  std::vector<Event> out;
  for (const auto& e : t.shell.events()) {
    if (e.event != "qel-download-progress") continue;
    // The payload keeps the declared key order.
    EXPECT_EQ(e.payload.dump().substr(0, 11), "{\"percent\":");
    out.push_back({e.payload["percent"].get<unsigned>(), e.payload["stage"].get<std::string>()});
  }
  return out;
}

// Every package holds the entry script and package.json under prefix, so the prefix alone decides
// whether the root is accepted; extra entries make the body larger.
std::string package_bytes(const fs::path& scratch, const std::string& prefix,
                          const std::vector<ZipEntry>& extra = {}) {
  std::vector<ZipEntry> entries{{prefix + "apps/cli/src/bin.ts", "console.log('qel')\n"},
                                {prefix + "package.json", "{\"name\":\"qel\"}"}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  const fs::path zip = scratch / "package.zip";
  test::write_zip(zip, entries);
  std::string bytes = test::read_file(zip);
  fs::remove(zip);
  return bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload leaves the list empty for a missing folder instead of throwing, which
  // the cleanup checks rely on.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// An App whose package host is a loopback server and whose data folder is
// QEL_DEV_BASE below a scratch folder.
class DownloadTest : public ::testing::Test {
 protected:
  // Each test calls serve first, since t_, target_ and the QEL_DEV_BASE guard are all set here.
  void serve(std::string body, PackageServer::Mode mode, std::string sha = "") {
    server_ = std::make_unique<PackageServer>(std::move(body), mode);
    // Only the package host is the live server; the account and relay bases are never contacted by
    // a download.
    auto settings = test::loopback_settings("http://127.0.0.1:9", "http://127.0.0.1:9/v1", server_->base_url());
    settings.package_sha256 = std::move(sha);
    t_ = std::make_unique<TestApp>(settings);
    target_ = t_->root / "base" / "qel-data";
    base_.emplace("QEL_DEV_BASE", target_.string());
  }
  fs::path parent() const { return target_.parent_path(); }
  fs::path archive() const { return parent() / "quillmoth-qel-data.download.zip"; }
  // The extract folder's name ends in this process's id, which is how leftovers of other runs are
  // told apart.
  fs::path extract_dir() const { return parent() / ("quillmoth-qel-data.extract-" + std::to_string(::getpid())); }

  test::TempDir scratch_;
  std::unique_ptr<PackageServer> server_;
  std::unique_ptr<TestApp> t_;
  fs::path target_;
  std::optional<EnvGuard> base_;
};

TEST_F(DownloadTest, DeploysAPackageWithDeclaredLengthAndReportsEachStageOnce) {
  serve(package_bytes(scratch_.path(), ""), PackageServer::Mode::Length);
  testing::internal::CaptureStderr();
  auto r = download_qel_data(*t_->app);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  // A finished deploy returns JSON null as its value.
  EXPECT_TRUE(r->is_null());
  // A body small enough to arrive in one chunk: 100% of it clamps to 99.
  EXPECT_EQ(progress_events(*t_), (std::vector<Event>{{99, "download"}, {99, "extract"}, {100, "done"}}));
  EXPECT_EQ(test::read_file(target_ / "apps/cli/src/bin.ts"), "console.log('qel')\n");
  // Only qel-data remains, so the archive and the extract folder were both removed after
  // deploying.
  EXPECT_EQ(names_in(parent()), std::vector<std::string>{"qel-data"});
  EXPECT_NE(err.find("运行数据包已部署到 " + target_.string() + "\n"), std::string::npos) << err;
}

TEST_F(DownloadTest, WithoutDeclaredLengthSendsOnlyExtractAndDone) {
  serve(package_bytes(scratch_.path(), "", {{"big.bin", std::string(300000, 'x')}}), PackageServer::Mode::Chunked);
  auto r = download_qel_data(*t_->app);
  ASSERT_TRUE(r.has_value()) << r.error();
  // A chunked body has no declared length, and a gate built with total 0 sends nothing, so no
  // download events appear.
  EXPECT_EQ(progress_events(*t_), (std::vector<Event>{{99, "extract"}, {100, "done"}}));
  EXPECT_TRUE(has_qel_entry(target_));
}

TEST_F(DownloadTest, ATargetHoldingTheEntryScriptIsLeftAloneWithoutNetwork) {
  serve("unused", PackageServer::Mode::Length);
  test::write_file(target_ / "apps/cli/src/bin.ts", "old");
  auto r = download_qel_data(*t_->app);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(progress_events(*t_), (std::vector<Event>{{100, "done"}}));
  // A target that already has the entry script ends at "done" with zero requests to the server and
  // its files untouched.
  EXPECT_EQ(server_->hits(), 0);
  EXPECT_EQ(test::read_file(target_ / "apps/cli/src/bin.ts"), "old");
}

TEST_F(DownloadTest, ReplacesATargetFolderThatLacksTheEntryScript) {
  serve(package_bytes(scratch_.path(), "qelmora/"), PackageServer::Mode::Length);
  test::write_file(target_ / "stale.txt", "stale");
  auto r = download_qel_data(*t_->app);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The old target is replaced as a whole, not merged, so a stale file in it disappears.
  EXPECT_FALSE(fs::exists(target_ / "stale.txt"));
  EXPECT_TRUE(has_qel_entry(target_));
}

TEST_F(DownloadTest, NotFoundIsReportedWithTheReasonPhraseAndWritesNothing) {
  serve("", PackageServer::Mode::NotFound);
  auto r = download_qel_data(*t_->app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "下载失败(HTTP 404 Not Found):请稍后重试");
  // The 404 fails before any progress is sent and before the archive file is created.
  EXPECT_TRUE(progress_events(*t_).empty());
  EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(DownloadTest, ABodyCutOffMidwayIsAnInterruptionAndDeploysNothing) {
  serve(package_bytes(scratch_.path(), "", {{"big.bin", std::string(2'000'000, 'y')}}), PackageServer::Mode::CutOff);
  auto r = download_qel_data(*t_->app);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("下载中断:")) << r.error();
  // The cut-off body never reaches extraction: the target is not created and every event sent is a
  // download one.
  EXPECT_FALSE(fs::exists(target_));
  for (const auto& e : progress_events(*t_)) EXPECT_EQ(e.stage, "download");
}

TEST_F(DownloadTest, AnInterruptedDownloadLeavesOneArchiveThatTheNextAttemptTruncates) {
  serve(package_bytes(scratch_.path(), "", {{"big.bin", std::string(2'000'000, 'y')}}), PackageServer::Mode::CutOff);
  const std::string junk(3'000'000, 'J');
  test::write_file(archive(), junk);
  auto r = download_qel_data(*t_->app);
  ASSERT_FALSE(r.has_value());
  const std::string left = test::read_file(archive());
  // No 'J' left and a smaller size show the earlier archive was truncated on opening rather than
  // appended to; the cut archive stays as the only file.
  EXPECT_EQ(left.find('J'), std::string::npos) << "the old archive was not truncated";
  EXPECT_LT(left.size(), junk.size());
  EXPECT_EQ(names_in(parent()), std::vector<std::string>{"quillmoth-qel-data.download.zip"});
}

TEST_F(DownloadTest, LeftoversOfEarlierRunsAreRemovedAndOtherFilesKept) {
  serve(package_bytes(scratch_.path(), ""), PackageServer::Mode::Length);
  test::write_file(parent() / "quillmoth-qel-data.download-123.zip", "cut");
  test::write_file(parent() / "quillmoth-qel-data.download-99999.zip", "cut");
  test::write_file(parent() / "quillmoth-qel-data.extract-123/apps/x", "half");
  test::write_file(parent() / "quillmoth-qel-data.download-abc.zip", "not ours");
  test::write_file(parent() / "quillmoth-qel-data.extract-", "not ours");
  test::write_file(parent() / "keep.txt", "keep");
  auto r = download_qel_data(*t_->app);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Names whose suffix is a number, such as -123 and -99999, are removed, whether file or folder;
  // "abc" and an empty suffix do not match and are kept with keep.txt.
  EXPECT_EQ(names_in(parent()), (std::vector<std::string>{"keep.txt", "qel-data", "quillmoth-qel-data.download-abc.zip",
                                                           "quillmoth-qel-data.extract-"}));
}

TEST_F(DownloadTest, ANetworkFailureNamesTheNetwork) {
  serve("", PackageServer::Mode::Length);
  // Nothing listens on port 1 of the loopback host, so the connection fails and the error names
  // the network.
  t_->app->settings.download_host = "http://127.0.0.1:1";
  auto r = download_qel_data(*t_->app);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("下载失败(网络):")) << r.error();
}

TEST_F(DownloadTest, RefusesPlainHttpToAnotherHost) {
  serve("", PackageServer::Mode::Length);
  // Hosts that only look like this machine's.
  for (const char* host : {"download.example.invalid", "127.example", "127.0.0.1.example", "127.0.0.256",
                           "127.0.0.1@download.example.invalid"}) {
    SCOPED_TRACE(host);
    t_->app->settings.download_host = std::string("http://") + host;
    auto r = download_qel_data(*t_->app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("下载地址必须使用 HTTPS:http://") + host + "/downloads/Quillmoth-qel-data_x64.zip");
  }
}

TEST_F(DownloadTest, APackageMatchingTheBuiltInDigestIsDeployed) {
  std::string body = package_bytes(scratch_.path(), "");
  std::string sha = test::sha256_hex(body);
  // An upper-case digest still matches, so the comparison ignores hex case.
  std::ranges::transform(sha, sha.begin(), [](unsigned char c) { return std::toupper(c); });
  serve(body, PackageServer::Mode::Length, sha);
  auto r = download_qel_data(*t_->app);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(has_qel_entry(target_));
}

TEST_F(DownloadTest, APackageWithAnotherDigestIsRemovedBeforeUnpacking) {
  // A digest that differs from the body's makes the download fail; the archive is deleted, so the
  // parent folder ends up empty.
  serve(package_bytes(scratch_.path(), ""), PackageServer::Mode::Length, std::string(64, '0'));
  auto r = download_qel_data(*t_->app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "数据包校验失败(SHA-256 不符),请重新下载");
  EXPECT_TRUE(names_in(parent()).empty());
  for (const auto& e : progress_events(*t_)) EXPECT_EQ(e.stage, "download");
}

struct RootCase {
  const char* prefix;
  bool accepted;
};

class PackageRootTest : public DownloadTest, public ::testing::WithParamInterface<RootCase> {};

// The entries may sit at the top of the zip or under "qel-data/" or "qelmora/"; any other root, or
// one level deeper, leaves no entry script where expected and fails with everything removed.
TEST_P(PackageRootTest, AcceptsOnlyTheKnownPackageRoots) {
  serve(package_bytes(scratch_.path(), GetParam().prefix), PackageServer::Mode::Length);
  auto r = download_qel_data(*t_->app);
  if (GetParam().accepted) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(test::read_file(target_ / "package.json"), "{\"name\":\"qel\"}");
    EXPECT_EQ(names_in(parent()), std::vector<std::string>{"qel-data"});
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "数据包内容异常(bin.ts 缺失),请重新下载");
    // Cleaned up completely.
    EXPECT_TRUE(names_in(parent()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, PackageRootTest,
                         ::testing::Values(RootCase{"", true}, RootCase{"qel-data/", true},
                                           RootCase{"qelmora/", true}, RootCase{"other/", false},
                                           RootCase{"qel-data/nested/", false}));

TEST(DownloadProgressGate, SendsAtMostOneEventPerTwoPointsAndNeverMoreThan99) {
  struct Case {
    std::uint64_t total;
    std::vector<std::size_t> chunks;
    std::vector<unsigned> sent;
  };
  // The cases show the rule: the percent is the running sum over total, rounded down; the first
  // call always sends, later ones only when the unclamped percent is at least 2 above the last one
  // sent, and the value sent never exceeds 99. For total 1000 the sums 5, 10, 15, 25 give 0, 1, 1,
  // 2, so only 0 and 2 go out; four chunks of 60 on total 100 reach 60, 120, 180 and 240, sent as
  // 60, 99, 99, 99.
  const Case cases[] = {
      {100, {1, 1, 1, 1, 1}, {1, 3, 5}},
      {100, {0, 1, 1}, {0, 2}},             // an empty first chunk still opens the sequence at 0
      {1000, {5, 5, 5, 10, 975}, {0, 2, 99}},  // 0.5 % -> 0; 1.5 % stays below 2
      {100, {50, 50}, {50, 99}},
      {100, {99, 1}, {99}},                   // 100 % is below the threshold 101
      {100, {60, 60, 60, 60}, {60, 99, 99, 99}},  // a body longer than declared stays at 99
      {0, {10, 10}, {}},                      // no declared length, no events
      {3, {1, 1, 1}, {33, 66, 99}},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh gate, since the last percent sent is kept between calls.
    DownloadProgressGate gate(c.total);
    std::vector<unsigned> sent;
    for (auto n : c.chunks) {
      if (auto p = gate.add(n)) sent.push_back(*p);
    }
    EXPECT_EQ(sent, c.sent) << "total " << c.total;
  }
}

TEST(ZipEntryPath, KeepsOnlyOrdinaryComponents) {
  struct Case {
    const char* name;
    const char* rel;
  };
  const Case cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"../../evil.txt", "evil.txt"},
      {"a/../../b.txt", "a/b.txt"},
      {"..\\..\\up.txt", "up.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"\\root.txt", "root.txt"},
      {"C:\\Windows\\x.dll", "Windows/x.dll"},
      {"c:/drive.txt", "drive.txt"},
      {"C:rel.txt", "rel.txt"},
      {"\\\\server\\share\\unc.txt", "unc.txt"},
      {"//server/share/unc.txt", "unc.txt"},
      {"\\\\?\\C:\\verbatim.txt", "verbatim.txt"},
      {"\\\\?\\UNC\\server\\share\\v.txt", "v.txt"},
      {"./d/./e.txt", "d/e.txt"},
      {"a//b", "a/b"},
      {"dir/C:/x", "dir/C:/x"},  // a drive only counts at the start
      {"..", ""},
      {"/", ""},
  };
  // Backslashes count as separators, "." and ".." are dropped rather than resolved, and a leading
  // root, drive (with or without a slash), UNC server and share, or "\\?\" prefix is stripped; a
  // drive-like part later in the name stays.
  for (const auto& c : cases) EXPECT_EQ(zip_entry_relative_path(c.name), fs::path(c.rel)) << c.name;
  // The view is 12 bytes long and includes the NUL, so everything after it is ignored and only
  // "a/b" remains.
  EXPECT_EQ(zip_entry_relative_path(std::string_view("a/b\0/../../x", 12)), fs::path("a/b"));
}

TEST(ExtractZip, WritesHostileNamesInsideTheDestinationOnly) {
  test::TempDir dir;
  const fs::path zip = dir / "hostile.zip";
  test::write_zip(zip, {{"../escape.txt", "1"},
                        {"../../../../../../tmp/abs-escape.txt", "2"},
                        {"/abs.txt", "3"},
                        {"C:\\drive.txt", "4"},
                        {"sub\\win.txt", "5"},
                        {"empty-dir/", ""},
                        {"nested/deep/file.txt", "6"}});
  const fs::path dest = dir / "out" / "dest";
  auto r = extract_zip(zip, dest);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Only hostile.zip and out exist in the folder, and out holds only dest, so no entry was written
  // above the destination.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hostile.zip", "out"}));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"dest"});
  EXPECT_EQ(test::read_file(dest / "escape.txt"), "1");
  EXPECT_EQ(test::read_file(dest / "tmp/abs-escape.txt"), "2");
  EXPECT_EQ(test::read_file(dest / "abs.txt"), "3");
  EXPECT_EQ(test::read_file(dest / "drive.txt"), "4");
  EXPECT_EQ(test::read_file(dest / "sub/win.txt"), "5");
  EXPECT_TRUE(fs::is_directory(dest / "empty-dir"));
  EXPECT_EQ(test::read_file(dest / "nested/deep/file.txt"), "6");
}

TEST(ExtractZip, CutsAnEntryNameAtItsFirstNul) {
  test::TempDir dir;
  const fs::path zip = dir / "nul.zip";
  test::write_zip(zip, {{"ok.txt#/../../evil.sh", "1"}, {"folder/#tail.txt", "2"}});
  // Offset 6 cuts the first name to "ok.txt"; offset 7 cuts the second to "folder/", which then
  // becomes an empty folder.
  test::put_nul_in_zip_name(zip, "ok.txt#/../../evil.sh", 6);
  test::put_nul_in_zip_name(zip, "folder/#tail.txt", 7);
  const fs::path dest = dir / "dest";
  auto r = extract_zip(zip, dest);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"folder", "ok.txt"}));
  EXPECT_EQ(test::read_file(dest / "ok.txt"), "1");
  EXPECT_TRUE(fs::is_directory(dest / "folder"));
  EXPECT_TRUE(fs::is_empty(dest / "folder"));
}

TEST(ExtractZip, KeepsTheExecutableBitOfUnixEntriesOnly) {
  test::TempDir dir;
  // Entries with a Unix mode keep owner execute only when the mode has it; an entry with no mode
  // given gets none.
  test::write_zip(dir / "p.zip", {{"bin/tool", "#!/bin/sh\n", 0755}, {"bin/data", "x", 0644}, {"plain", "y"}});
  ASSERT_TRUE(extract_zip(dir / "p.zip", dir / "dest").has_value());
  auto exec = [](const std::filesystem::path& p) {
    return (std::filesystem::status(p).permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
  };
  EXPECT_TRUE(exec(dir / "dest/bin/tool"));
  EXPECT_FALSE(exec(dir / "dest/bin/data"));
  EXPECT_FALSE(exec(dir / "dest/plain"));
}

TEST(ExtractZip, OverwritesExistingFilesAndKeepsOthers) {
  test::TempDir dir;
  test::write_file(dir / "dest/a.txt", "old content that is longer");
  test::write_file(dir / "dest/keep.txt", "keep");
  test::write_zip(dir / "p.zip", {{"a.txt", "new"}});
  // The old file is longer than the new content, so the check also shows it is truncated rather
  // than overwritten in place.
  ASSERT_TRUE(extract_zip(dir / "p.zip", dir / "dest").has_value());
  EXPECT_EQ(test::read_file(dir / "dest/a.txt"), "new");
  EXPECT_EQ(test::read_file(dir / "dest/keep.txt"), "keep");
}

TEST(ExtractZip, ReportsAMissingFileAndANonZipWithTheirOwnTexts) {
  test::TempDir dir;
  auto missing = extract_zip(dir / "nope.zip", dir / "dest");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("解压打开失败:")) << missing.error();
  // A missing archive fails at opening, with the OS error number in the text.
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();

  // An empty file (a download that brought nothing) is no archive either.
  for (std::string bytes : {"this is not a zip archive at all", ""}) {
    test::write_file(dir / "bad.zip", bytes);
    auto bad = extract_zip(dir / "bad.zip", dir / "dest");
    ASSERT_FALSE(bad.has_value()) << "bytes: " << bytes.size();
    EXPECT_TRUE(bad.error().starts_with("数据包不是有效 zip:")) << bad.error();
    // A file that is not a zip, or is empty, fails before the destination folder is created.
    EXPECT_FALSE(fs::exists(dir / "dest"));
  }
}

TEST(ExtractZip, AFileWhereAFolderIsNeededFailsAndKeepsWhatWasWritten) {
  test::TempDir dir;
  test::write_zip(dir / "p.zip", {{"first.txt", "1"}, {"clash", "file"}, {"clash/inner.txt", "x"}});
  auto r = extract_zip(dir / "p.zip", dir / "dest");
  // The file "clash" blocks the folder "clash/" needed later, so extraction fails, and what was
  // already written, such as first.txt, is not rolled back.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(test::read_file(dir / "dest/first.txt"), "1");
}

// Data folder lookup without QEL_DEV_BASE.
class DataDirTest : public ::testing::Test {
 protected:
  // base_ is declared before t_, so QEL_DEV_BASE is unset before the TestApp is built and restored
  // only after it is destroyed.
  EnvGuard base_{"QEL_DEV_BASE", std::nullopt};
  TestApp t_;
  const platform::Folders& f() const { return t_.app->folders; }
};

TEST_F(DataDirTest, PrefersTheFirstCandidateHoldingTheEntryScript) {
  const fs::path shared = f().data_dir / "QEL Client" / "qel-data";
  const fs::path user = f().data_dir / "qel-data";
  const fs::path beside = f().resource_dir / "qel-data";

  // With no script anywhere the shared folder is the default; adding scripts shows the order:
  // shared before user before beside the resources.
  EXPECT_EQ(find_qel_data_dir(*t_.app).value(), shared);  // the default when none holds it
  test::write_file(beside / kQelEntryScript, "");
  EXPECT_EQ(find_qel_data_dir(*t_.app).value(), beside);
  test::write_file(user / kQelEntryScript, "");
  EXPECT_EQ(find_qel_data_dir(*t_.app).value(), user);
  test::write_file(shared / kQelEntryScript, "");
  EXPECT_EQ(find_qel_data_dir(*t_.app).value(), shared);
}

TEST_F(DataDirTest, AnEmptyOverrideIsIgnoredAndASetOneIsTakenAsIs) {
  {
    EnvGuard empty("QEL_DEV_BASE", "");
    EXPECT_EQ(find_qel_data_dir(*t_.app).value(), f().data_dir / "QEL Client" / "qel-data");
  }
  EnvGuard set("QEL_DEV_BASE", "/nonexistent/qel");
  // A set override is returned as given, even when that folder does not exist; an empty one falls
  // back to the normal lookup.
  EXPECT_EQ(find_qel_data_dir(*t_.app).value(), fs::path("/nonexistent/qel"));
}

TEST_F(DataDirTest, WithoutADataFolderTheDefaultIsTheRelativeFolder) {
  t_.app->folders.data_dir.clear();
  // With no data folder the default becomes the relative "qel-data"; with no resource folder
  // either, there is no answer at all.
  EXPECT_EQ(find_qel_data_dir(*t_.app).value(), fs::path("qel-data"));
  t_.app->folders.resource_dir.clear();
  EXPECT_FALSE(find_qel_data_dir(*t_.app).has_value());
}

}  // namespace
}  // namespace qm::harness
