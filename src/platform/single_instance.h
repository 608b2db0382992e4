// One running client per user: a Unix socket named after the identifier.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

enum class InstanceRole { Primary, HandedOver };

struct InstanceResult {
  InstanceRole role = InstanceRole::Primary;
  std::unique_ptr<InstanceLock> lock;  // Primary only; keeps listening while alive
};

// Primary: the lock listens and calls on_second (on its own thread) for each
// later launch. HandedOver: our arguments and working folder went to the
// running client; the caller ends with status 0.
std::expected<InstanceResult, std::string> acquire_single_instance(std::string_view identifier,
                                                                  const std::vector<std::string>& args,
                                                                  SecondLaunch on_second);

}  // namespace qm::platform
