// Tests run as root here, where permission bits stop nobody. This takes the
// file-permission overrides out of the calling thread's effective
// capabilities for its lifetime, so a read-only folder refuses writes again.
#pragma once

namespace qm::test {

class PermissionChecksOn {
 public:
  PermissionChecksOn();
  ~PermissionChecksOn();
  PermissionChecksOn(const PermissionChecksOn&) = delete;
  PermissionChecksOn& operator=(const PermissionChecksOn&) = delete;

 private:
  unsigned saved_[2] = {0, 0};
  bool changed_ = false;
};

}  // namespace qm::test
