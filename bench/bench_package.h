// The runtime data package the extract benches unpack: 20,000 small script
// files in nested folders and four large native files, half noise and half
// blanks, as a node project's archive is shaped.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qm::bench {

inline std::string script_text(std::mt19937_64& rng, std::size_t size) {
  static const char* words[] = {"function ", "return ", "const ", "module.exports", " = ", "require(", "'./lib'",
                                ");\n", "{ ", " }", "if (", "null", "undefined", "this.", "value", "\n  "};
  std::string s;
  s.reserve(size + 32);
  while (s.size() < size) s += words[rng() % 16];
  s.resize(size);
  return s;
}

inline bool make_package(const std::filesystem::path& zip) {
  std::mt19937_64 rng(7);
  std::vector<std::string> keep;  // libzip reads the buffers only at close
  keep.reserve(20004);
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "qel-data/node_modules/pkg-" + std::to_string(i / 40) + "/lib/" + (i % 3 ? "sub/" : "") +
                       "file-" + std::to_string(i) + ".js";
    keep.push_back(script_text(rng, 200 + rng() % 4000));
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
  return zip_close(za) == 0;
}

}  // namespace qm::bench
