// The platform tests' own main: the keeper tests start this program again in
// keeper mode, as the client starts itself; with QM_TEST_WITH_KEEPER set,
// every test runs with the keeper started, as in the client ("sweeps": with
// the keeper that holds no namespaces, as where the system refuses them).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/keeper.h"
#include "platform/process/keeper_program.h"

int main(int argc, char** argv) {
  // A keeper slow to start, as on a loaded machine (keeper mode only).
  const char* delay = std::getenv("QM_TEST_KEEPER_START_DELAY_MS");
  if (delay && argc > 1 && std::string_view(argv[1]) == qm::platform::kKeeperFlag)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  qm::platform::run_keeper_if_asked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* with = std::getenv("QM_TEST_WITH_KEEPER")) {
    const auto how = std::string_view(with) == "sweeps" ? qm::platform::TreeContainment::Sweeps
                                                        : qm::platform::TreeContainment::Namespace;
    if (auto started = qm::platform::start_keeper(how); !started) {
      std::cerr << "keeper: " << started.error() << std::endl;
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
