/*
 * Checks the text form of each RunStatus, where an error is "error:" followed by its message even
 * when that message is empty, that QelState starts idle and each set_status replaces the whole
 * status including its message, and that set_text on a TrayItemHandle with no shell fails.
 */
#include <gtest/gtest.h>

#include "core/qel_state.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

TEST(RunStatus, TextFormsIncludeAnEmptyErrorMessage) {
  EXPECT_EQ(RunStatus::idle().text(), "idle");
  EXPECT_EQ(RunStatus::starting().text(), "starting");
  EXPECT_EQ(RunStatus::ready().text(), "ready");
  EXPECT_EQ(RunStatus::error("启动超时").text(), "error:启动超时");
  EXPECT_EQ(RunStatus::error("").text(), "error:");
}

TEST(QelState, StatusStartsIdleAndIsReplacedWhole) {
  QelState state;
  EXPECT_EQ(state.get_status(), RunStatus::idle());
  state.set_status(RunStatus::error("x"));
  state.set_status(RunStatus::ready());
  EXPECT_EQ(state.get_status(), RunStatus::ready());
  EXPECT_TRUE(state.get_status().message.empty());
}

TEST(TrayItemHandle, WithoutAShellReportsAnErrorInsteadOfCrashing) {
  TrayItemHandle handle;
  EXPECT_FALSE(handle.set_text("余额"));
}

}  // namespace
}  // namespace qm::core
