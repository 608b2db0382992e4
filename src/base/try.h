// QM_TRY(expr): propagates the error of a std::expected unchanged, else
// yields its value (nothing for std::expected<void, E>). The enclosing
// function returns std::unexpected(error), so it must return a std::expected
// whose error type the error converts to. Where the text is reworded or
// something is undone first, write the check out instead.
#pragma once

#include <expected>
#include <utility>

// A GNU statement expression (as SerenityOS's TRY): the only way to return
// from the enclosing function in the middle of an expression.
#define QM_TRY(...)                                                              \
  ({                                                                             \
    auto&& qm_try_result_ = (__VA_ARGS__);                                       \
    if (!qm_try_result_) return std::unexpected(std::move(qm_try_result_).error()); \
    *std::move(qm_try_result_);                                                  \
  })
