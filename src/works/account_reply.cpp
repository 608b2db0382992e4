/*
 * Two small readers of account-service replies: the `error` text of a reply body, else the given
 * fallback, and whether an HTTP failure is of kind Setup.
 */
#include "works/account_reply.h"

#include "core/account_api.h"

namespace qm::works {

std::string reason_or(std::string_view body, std::string_view fallback) {
  if (auto text = core::reply_error_text(body)) return *text;
  return std::string(fallback);
}

bool is_client_init_failure(const platform::HttpError& error) {
  return error.kind == platform::HttpErrorKind::Setup;
}

}  // namespace qm::works
