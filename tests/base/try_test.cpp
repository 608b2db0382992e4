/*
 * Exercises QM_TRY, which unwraps a std::expected. On success the expression yields the value,
 * moved out, or nothing for void. On failure the enclosing function returns the error at once.
 * boxed and step fail on demand, and step records each call so the tests can see where execution
 * stopped. Wrapped shows that the caller's error type only needs to be constructible from the
 * callee's.
 */
#include "base/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::base {
namespace {

using Text = std::expected<std::string, std::string>;

// Returns a move-only unique_ptr, so QM_TRY has to move the value out rather than copy it.
std::expected<std::unique_ptr<int>, std::string> boxed(bool ok, int value) {
  if (!ok) return std::unexpected("no box for " + std::to_string(value));
  return std::make_unique<int>(value);
}

// Records its name before deciding, so a failing step still appears in steps.
std::expected<void, std::string> step(bool ok, std::vector<std::string>& steps, const std::string& name) {
  steps.push_back(name);
  if (!ok) return std::unexpected(name + " failed");
  return {};
}

// The error type of the caller differs from the callee's: it only has to convert.
struct Wrapped {
  std::string text;
  Wrapped(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
};

// A failure returns a Wrapped built from the string error. When first is false, the second boxed
// call never runs.
std::expected<int, Wrapped> add_boxes(bool first, bool second) {
  auto a = QM_TRY(boxed(first, 1));
  auto b = QM_TRY(boxed(second, 2));
  return *a + *b;
}

// Uses the void form: each QM_TRY is a statement whose only effect is the early return on failure.
std::expected<void, std::string> run_steps(bool first, bool second, std::vector<std::string>& steps) {
  QM_TRY(step(first, steps, "first"));
  QM_TRY(step(second, steps, "second"));
  steps.push_back("done");
  return {};
}

TEST(QmTry, YieldsTheValueOfEverySuccessAndMovesIt) {
  auto sum = add_boxes(true, true);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, 3);
}

TEST(QmTry, ReturnsTheFirstErrorUnchangedAndStopsThere) {
  auto first = add_boxes(false, false);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "no box for 1");
  auto second = add_boxes(true, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "no box for 2");
}

TEST(QmTry, TheVoidFormRunsOnOnlyAfterASuccess) {
  struct Case {
    bool first, second;
    std::vector<std::string> steps;
    std::string error;
  };
  const Case cases[] = {
      {true, true, {"first", "second", "done"}, ""},
      {true, false, {"first", "second"}, "second failed"},
      {false, true, {"first"}, "first failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    auto r = run_steps(c.first, c.second, steps);
    EXPECT_EQ(steps, c.steps);
    // Maps success to an empty string so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

// calls must end at 1, so the macro evaluates its argument a single time, not once to test it and
// again to take the value.
TEST(QmTry, EvaluatesItsExpressionOnce) {
  int calls = 0;
  auto counted = [&]() -> Text {
    auto once = [&]() -> Text {
      ++calls;
      return std::string("x");
    };
    std::string v = QM_TRY(once());
    return v + v;
  };
  EXPECT_EQ(counted().value(), "xx");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qm::base
