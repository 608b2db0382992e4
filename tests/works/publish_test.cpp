/*
 * Tests publishing one workspace folder. make_slug and slug_chars build the slug for the address,
 * and percent_encode builds the title for the query. works_publish_blocking checks the folder and
 * title, zips only the folder's non-dot files and posts them to /api/v1/works/publish with the
 * token as a bearer header. The tests fix the order of its checks, show that nothing is sent when
 * one fails, and pin the text returned for each kind of reply, including bodies that break after
 * the status line and bodies past 16 MiB.
 */
#include <gtest/gtest.h>

#include "works/publish.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;

// make_slug lower-cases ASCII letters and digits, joins each run of anything else into one hyphen
// and trims hyphens at both ends. A name with no ASCII letter or digit gives "", and "ÀB" drops
// the À.
TEST(Slug, IsLowerCaseAsciiGroupsJoinedBySingleHyphens) {
  struct Case {
    std::string in, slug;
  } cases[] = {
      {"My Game 2", "my-game-2"}, {"Snake__Run", "snake-run"}, {"-Top-", "top"}, {"贪吃蛇", ""},
      {"贪吃蛇v2", "v2"},          {"ÀB", "b"},                {"\xE2\x84\xAA", "k"},  // Kelvin sign lower-cases to k
      {"a...b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_slug(c.in), c.slug) << c.in;
  // slug_chars maps each character on its own, with no joining or trimming: the blank and the
  // underscore each become '-', and 作 gives a single '-' though it is three bytes.
  EXPECT_EQ(slug_chars("a b_作"), "a-b--");
}

TEST(PercentEncode, KeepsUnreservedAsciiAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"贪吃蛇 2", "%E8%B4%AA%E5%90%83%E8%9B%87%202"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"+&=?/", "%2B%26%3D%3F%2F"},
      {"", ""},
  };
  // Each byte outside A–Z, a–z, 0–9 and "-._~" becomes %XX in upper-case hex; a blank becomes %20,
  // not '+'.
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

struct Publish : ::testing::Test {
  Desk desk;
  // Dot entries (.git, .DS_Store, .cache) sit beside the real files so tests can check they stay
  // out of the zip.
  void SetUp() override {
    desk.put("workspace/My Game/index.html", "<h1>game</h1>");
    desk.put("workspace/My Game/js/app.js", "go()");
    desk.put("workspace/My Game/.git/HEAD", "ref");
    desk.put("workspace/My Game/.DS_Store", "x");
    desk.put("workspace/My Game/.cache/c.txt", "c");
  }
};

TEST_F(Publish, SendsTheWorkFolderAloneAndRepliesWithTheAddress) {
  desk.account.set_reply("POST", "/api/v1/works/publish", {200, R"({"url":"https://x.example/my-game"})"});
  // Folder name and title are trimmed: "  My Game " finds workspace/My Game, its slug is my-game
  // and the title becomes "贪吃蛇 2".
  auto r = works_publish_blocking(desk.app(), "  My Game ", " 贪吃蛇 2 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"slug":"my-game","title":"贪吃蛇 2","url":"https://x.example/my-game"})");
  auto reqs = desk.account.requests_to("/api/v1/works/publish");
  ASSERT_EQ(reqs.size(), 1u);
  // The title comes before the slug in the query, and its blank is sent as %20.
  EXPECT_EQ(reqs[0].query, "title=%E8%B4%AA%E5%90%83%E8%9B%87%202&slug=my-game");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].header("content-type"), "application/zip");
  write_file(desk.t.root / "p.zip", reqs[0].body);
  auto names = names_of(read_zip(desk.t.root / "p.zip"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "js/app.js"}));
  // Every central directory entry carries the same DOS date value 0x21 and the Unix mode 0100644
  // in the high 16 bits of its external attributes.
  for (const RawEntry& e : central_directory(reqs[0].body)) {
    EXPECT_EQ(e.dos_date, 0x21);
    EXPECT_EQ(e.external >> 16, 0100644u);
  }
}

// The cases follow the order in which the checks run: name shape, folder exists, index.html is a
// file, title not blank, slug not empty. "missing" with an empty title reports the missing folder,
// so the folder check comes before the title check.
TEST_F(Publish, ChecksRunInOrderBeforeAnythingIsSent) {
  desk.put("workspace/作品/index.html", "x");
  fs::create_directories(desk.home / "workspace/nofile");
  // Here index.html is a directory, which fails the entry-file check just like a missing one.
  fs::create_directories(desk.home / "workspace/dirindex/index.html");
  // "..." passes the name check, unlike " . " (trimmed to ".") and "..", but has no letter or
  // digit to build a slug from.
  desk.put("workspace/.../index.html", "x");
  struct Case {
    std::string dir, title, text;
  } cases[] = {
      {"", "t", "作品目录名不合法"},
      {"a/b", "t", "作品目录名不合法"},
      {"a\\b", "t", "作品目录名不合法"},
      {" . ", "t", "作品目录名不合法"},
      {"..", "t", "作品目录名不合法"},
      {"missing", "", "找不到作品目录:missing"},
      {"nofile", "t", "作品目录里缺少 index.html(入口文件),发布不了"},
      {"dirindex", "t", "作品目录里缺少 index.html(入口文件),发布不了"},
      {"My Game", "  ", "给作品起个名字吧"},
      {"作品", "t", "作品目录名得包含字母或数字才能生成网址"},
      {"...", "t", "作品目录名得包含字母或数字才能生成网址"},
  };
  for (const auto& c : cases) {
    auto r = works_publish_blocking(desk.app(), c.dir, c.title);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error(), c.text) << c.dir;
  }
  // No failing check sent a request.
  EXPECT_TRUE(desk.account.requests().empty());
  Desk none("");
  // With an empty token the call returns the not-signed-in text, here for a folder "x" that does
  // not exist.
  EXPECT_EQ(works_publish_blocking(none.app(), "x", "t").error(), "还没登录,先开工再发布作品");
}

// A 403 gives the body's "error" field, or the fallback when there is none. A 2xx whose "url" is
// empty or missing is also a failure.
TEST_F(Publish, RepliesThatFailGiveTheirTexts) {
  struct Case {
    CannedReply reply;
    std::string text;
  } cases[] = {
      {{403, R"({"error":"名额用完"})"}, "发布作品失败:名额用完"},
      {{403, R"({"nope":1})"}, "发布作品失败:发布失败,请稍后重试"},
      {{200, R"({"url":""})"}, "发布成功但没返回网址,请联系老师"},
      {{200, R"({"ok":true})"}, "发布成功但没返回网址,请联系老师"},
  };
  for (const auto& c : cases) {
    desk.account.set_reply("POST", "/api/v1/works/publish", c.reply);
    auto r = works_publish_blocking(desk.app(), "My Game", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // A 2xx body that is not JSON gives an abnormal-reply text with some detail after its colon.
  desk.account.set_reply("POST", "/api/v1/works/publish", {200, "<html>", "text/html"});
  auto r = works_publish_blocking(desk.app(), "My Game", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("服务响应异常:")) << r.error();
}


// Unlike the upload, a 2xx here needs the url from its body, so a 2xx body that is cut, late or
// missing is an abnormal reply. A refusal whose body breaks gets the fallback text; only a body
// that arrives whole, even trickled, is read.
TEST(PublishReplyShapes, ABodyThatBreaksAfterTheStatusIsAnAbnormalReplyNotANetworkProblem) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    BodyShape shape;
    const char* expected;  // the whole text, or its head when it ends in ":"
  } cases[] = {
      {"2xx, cut body", 200, R"({"url":"https://x.example/g"})", BodyShape::Cut, "服务响应异常:"},
      {"2xx, cut before its first byte", 200, R"({"url":"https://x.example/g"})", BodyShape::CutAtStart, "服务响应异常:"},
      {"2xx, late body", 200, R"({"url":"https://x.example/g"})", BodyShape::Late, "服务响应异常:"},
      {"2xx, no body", 200, "", BodyShape::None, "服务响应异常:"},
      {"2xx, trickled body", 200, R"({"url":"https://x.example/g"})", BodyShape::Trickle, nullptr},
      {"403, cut body", 403, R"({"error":"名额用完"})", BodyShape::Cut, "发布作品失败:发布失败,请稍后重试"},
      {"403, late body", 403, R"({"error":"名额用完"})", BodyShape::Late, "发布作品失败:发布失败,请稍后重试"},
      {"403, trickled body", 403, R"({"error":"名额用完"})", BodyShape::Trickle, "发布作品失败:名额用完"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedDesk desk({c.status, c.body, c.shape, "application/json", std::chrono::milliseconds(5)});
    desk.put("workspace/game/index.html", "<h1>g</h1>");
    auto r = works_publish_blocking(desk.app(), "game", "贪吃蛇");
    EXPECT_EQ(desk.server.requests(), 1);
    if (!c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["url"], "https://x.example/g");
      continue;
    }
    ASSERT_FALSE(r);
    // expect_error_text compares the whole text, or only its head when the expected text ends in
    // ':'.
    expect_error_text(r.error(), c.expected);
  }
}

TEST(PublishReplyShapes, AReplyPastSixteenMebibytesIsAnAbnormalReply) {
  const std::string frame = R"({"url":"https://x.example/g","pad":""})";
  // frame.size() is the JSON with an empty pad, so padding with that many 'p's makes the body
  // exactly 16 << 20 bytes, which is still accepted.
  const std::string at_bound =
      R"({"url":"https://x.example/g","pad":")" + std::string((16u << 20) - frame.size(), 'p') + "\"}";
  {
    ShapedDesk desk({200, at_bound}, std::chrono::seconds(60));
    desk.put("workspace/game/index.html", "<h1>g</h1>");
    auto r = works_publish_blocking(desk.app(), "game", "t");
    ASSERT_TRUE(r) << r.error().substr(0, 200);
  }
  // One extra blank puts the body one byte past the bound, and it is refused.
  ShapedDesk desk({200, at_bound + " "}, std::chrono::seconds(60));
  desk.put("workspace/game/index.html", "<h1>g</h1>");
  auto r = works_publish_blocking(desk.app(), "game", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("服务响应异常:")) << r.error();
}

}  // namespace
}  // namespace qm::works
