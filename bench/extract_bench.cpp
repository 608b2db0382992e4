// extract_zip against `unzip -q -o` on a node-project-shaped archive: 20,000
// small files in nested folders and a few large ones.
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness/data_package.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::median;

namespace {

std::string text_blob(std::mt19937& rng, std::size_t size) {
  static const char* words[] = {"function ", "return ", "const ", "module.exports", " = ", "require(", "'./lib'",
                                ");\n", "{ ", " }", "if (", "null", "undefined", "this.", "value", "\n  "};
  std::string s;
  s.reserve(size + 32);
  while (s.size() < size) s += words[rng() % 16];
  s.resize(size);
  return s;
}

void make_archive(const fs::path& zip, std::vector<std::string>& keep) {
  std::mt19937 rng(7);
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  keep.reserve(20010);
  for (int i = 0; i < 20000; ++i) {
    int pkg = i / 40;
    std::string name = "qel-data/node_modules/pkg-" + std::to_string(pkg) + "/lib/" +
                       (i % 3 ? "sub/" : "") + "file-" + std::to_string(i) + ".js";
    keep.push_back(text_blob(rng, 200 + rng() % 4000));
    zip_file_add(za, name.c_str(), zip_source_buffer(za, keep.back().data(), keep.back().size(), 0), 0);
  }
  for (int i = 0; i < 4; ++i) {
    std::string big(24u << 20, '\0');
    std::mt19937_64 r64(i);
    for (std::size_t k = 0; k < big.size(); k += 8) {
      // Half random, half text: compresses like native binaries do.
      std::uint64_t v = (k / 4096) % 2 ? r64() : 0x2020202020202020ull;
      std::memcpy(big.data() + k, &v, 8);
    }
    keep.push_back(std::move(big));
    std::string name = "qel-data/node_modules/native-" + std::to_string(i) + "/build/Release/addon.node";
    zip_file_add(za, name.c_str(), zip_source_buffer(za, keep.back().data(), keep.back().size(), 0), 0);
  }
  if (zip_close(za) != 0) {
    std::cerr << "zip_close: " << zip_strerror(za) << "\n";
    std::exit(1);
  }
}

}  // namespace

int main() {
  qm::test::TempDir dir;
  const fs::path zip = dir / "bundle.zip";
  {
    std::vector<std::string> keep;
    make_archive(zip, keep);
  }
  std::cout << "archive: " << fs::file_size(zip) << " bytes, 20004 entries\n";

  std::vector<double> ours, unzip;
  for (int round = 0; round < 3; ++round) {
    const fs::path a = dir / "ours", b = dir / "unzip";
    fs::remove_all(a);
    fs::remove_all(b);
    ::sync();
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
    if (std::system(cmd.c_str()) != 0) return 1;
    unzip.push_back(std::chrono::duration<double>(Clock::now() - u0).count());
  }
  std::printf("extract_zip:     %.3f s (median of 3)\n", median(ours));
  std::printf("unzip -q -o:     %.3f s (median of 3)\n", median(unzip));
  std::printf("ratio ours/unzip: %.3f (target <= 1.0)\n", median(ours) / median(unzip));
  return 0;
}
