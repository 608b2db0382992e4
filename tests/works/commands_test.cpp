/*
 * Checks the JSON results and error texts that the works commands return, on a Desk whose account
 * server replies are set per route.
 */
#include <gtest/gtest.h>

#include "works/commands.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;

TEST(WorksCommands, ReplyWithABareBooleanAndNull) {
  Desk desk;
  auto local = has_local_work(desk.app());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->dump(), "false");
  desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
  auto finished = finish_class(desk.app());
  // finish_class reports success with a JSON null as its result.
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(finished->is_null());
}

TEST(WorksCommands, UploadRepliesWithOkAndSize) {
  Desk desk;
  desk.put("workspace/a.txt", "a");
  desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
  auto r = works_upload(desk.app());
  ASSERT_TRUE(r) << r.error();
  // The reported size is the byte count of the upload body the account server received.
  EXPECT_EQ(r->dump(), R"({"ok":true,"size":)" +
                           std::to_string(desk.account.requests_to("/api/v1/works/upload")[0].body.size()) + "}");
}

TEST(WorksCommands, PassBodyFailuresUnchanged) {
  // With an empty string given to Desk, download and publish fail with their not-logged-in texts,
  // while meta and dirs still answer with empty results.
  Desk desk("");
  EXPECT_EQ(works_download(desk.app()).error(), "还没登录,先开工再取宝贝");
  EXPECT_EQ(works_publish(desk.app(), "x", "t").error(), "还没登录,先开工再发布作品");
  EXPECT_EQ(works_meta(desk.app())->dump(), R"({"has_works":false,"size":0})");
  EXPECT_EQ(workspace_dirs(desk.app())->dump(), R"({"dirs":[]})");
}

}  // namespace
}  // namespace qm::works
