/*
 * Removes the file-permission override capabilities from the thread's effective set in the
 * constructor. The destructor puts the saved effective sets back, but only if the constructor
 * actually changed them, so an object that changed nothing leaves capabilities untouched.
 */
#include "support/core_privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::test {

namespace {

// All three capability numbers are below 32, so they sit in the first 32-bit word and only data[0]
// is masked.
constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

}  // namespace

PermissionChecksOn::PermissionChecksOn() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  // With none of the overrides present, nothing is set and changed_ stays false, so the destructor
  // does nothing.
  if ((data[0].effective & kOverrides) == 0) return;
  data[0].effective &= ~kOverrides;
  changed_ = ::syscall(SYS_capset, &header, data) == 0;
}

PermissionChecksOn::~PermissionChecksOn() {
  if (!changed_) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  ::syscall(SYS_capset, &header, data);
}

}  // namespace qm::test
