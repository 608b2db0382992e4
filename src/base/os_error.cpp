#include "base/os_error.h"

#include <cstring>

namespace qm::base {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  const bool is_errno = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return is_errno ? os_error_text(ec.value()) : ec.message();
}

}  // namespace qm::base
