// One running client per user: the client holds an exclusive lock on a file
// named after the identifier for its whole life, and takes later launches
// over a Unix socket beside it. Both live in every private folder (ours,
// 0700) that the launch sees: the runtime folder when it is one, a folder of
// our own in the temporary folder, and one in the cache folder; a later launch
// that finds the lock held in any of them hands over to its holder.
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

enum class InstanceRole { Primary, HandedOver, NotAnswered };

struct InstanceResult {
  InstanceRole role = InstanceRole::Primary;
  std::unique_ptr<InstanceLock> lock;  // Primary only; holds the lock and listens while alive
  std::string note;                    // NotAnswered: what to tell the user
};

// Primary: the lock listens and calls on_second (on its own thread) for each
// later launch. HandedOver: our arguments and working folder went to the
// running client. NotAnswered: another client holds the instance but did not
// take the launch in time (stopped, or busy). The caller ends with status 0
// in both of the last two cases. An error means no lock could be taken in
// any of the folders: the caller must not run as the client either.
std::expected<InstanceResult, std::string> acquire_single_instance(std::string_view identifier,
                                                                  const std::vector<std::string>& args,
                                                                  SecondLaunch on_second);

}  // namespace qm::platform
