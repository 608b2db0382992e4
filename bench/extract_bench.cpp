// extract_zip against `unzip -q -o` on a node-project-shaped archive: 20,000
// small files in nested folders and a few large ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <iostream>
#include <string>
#include <vector>

#include "bench_package.h"
#include "bench_util.h"
#include "harness/data_package.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::median;

int main() {
  qm::test::TempDir dir;
  const fs::path zip = dir / "bundle.zip";
  // Builds 20,000 small scripts and four 24 MiB half-random files, which accounts for the 20004
  // entries printed below.
  if (!qm::bench::make_package(zip)) {
    std::cerr << "could not write the archive\n";
    return 1;
  }
  std::cout << "archive: " << fs::file_size(zip) << " bytes, 20004 entries\n";

  std::vector<double> ours, unzip;
  for (int round = 0; round < 3; ++round) {
    const fs::path a = dir / "ours", b = dir / "unzip";
    // Both targets are emptied each round, so each tool writes a fresh tree.
    fs::remove_all(a);
    fs::remove_all(b);
    ::sync();
    // sync runs just before each timing, so dirty pages from earlier writes are not flushed into
    // the measured time.
    auto t0 = Clock::now();
    auto r = qm::harness::extract_zip(zip, a);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r) {
      std::cerr << "extract_zip: " << r.error() << "\n";
      return 1;
    }
    ::sync();
    auto u0 = Clock::now();
    std::string cmd = "unzip -q -o '" + zip.string() + "' -d '" + b.string() + "'";
    // A failing unzip exits with 1 and prints nothing.
    if (std::system(cmd.c_str()) != 0) return 1;
    unzip.push_back(std::chrono::duration<double>(Clock::now() - u0).count());
  }
  std::printf("extract_zip:     %.3f s (median of 3)\n", median(ours));
  std::printf("unzip -q -o:     %.3f s (median of 3)\n", median(unzip));
  // A ratio below 1.0 means extract_zip was faster than unzip.
  std::printf("ratio ours/unzip: %.3f (target <= 1.0)\n", median(ours) / median(unzip));
  return 0;
}
