/*
 * Checks that os_error_text renders an error as the system message followed by " (os error N)",
 * given either a raw errno or a std::error_code. Codes in the system or generic category,
 * including those made from std::errc, are read as errno. A code of any other category, here a
 * future error, yields only its own message() with no suffix.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace qm::base {
namespace {

TEST(OsErrorText, IsTheSystemTextWithTheErrorNumber) {
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(EFBIG), "File too large (os error 27)");
}

TEST(OsErrorText, ReadsErrnoCodesOfBothCategoriesAsErrnoAndOthersAsTheirMessage) {
  struct Case {
    const char* title;
    std::error_code code;
    std::string text;
  };
  const Case cases[] = {
      {"system", std::error_code(ENOENT, std::system_category()), "No such file or directory (os error 2)"},
      {"generic", std::error_code(EACCES, std::generic_category()), "Permission denied (os error 13)"},
      {"errc", std::make_error_code(std::errc::not_a_directory), "Not a directory (os error 20)"},
      {"future", std::make_error_code(std::future_errc::broken_promise),
       std::make_error_code(std::future_errc::broken_promise).message()},
  };
  for (const auto& c : cases) EXPECT_EQ(base::os_error_text(c.code), c.text) << c.title;
}

}  // namespace
}  // namespace qm::base
