// The works benches' desk, made the same way by every bench that times it.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qm::bench {

// Appends random words from the 18-entry table, each followed by a space, until the string holds
// at least n bytes, then cuts it to exactly n. The extra 16 reserved bytes cover the overshoot,
// since the longest word plus its space is 9 bytes.
inline std::string text_bytes(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"function", "const", "return", "div", "class", "game", "score", "player",
                                "let", "if", "else", "for", "while", "canvas", "draw", "update", "\n", "  "};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % 18];
    s += ' ';
  }
  s.resize(n);
  return s;
}

inline std::string binary_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  // Only whole 8-byte steps are filled, so the last n % 8 bytes stay zero. For example, n = 13
  // gives one random word followed by 5 zero bytes.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

inline void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// 5,000 files, about 200 MB: 70% text, 30% binary, in nested work folders.
inline void make_desk(const std::filesystem::path& home) {
  // The fixed seed makes every bench build the same desk.
  std::mt19937_64 rng(42);
  const size_t files = 5000, total = 200ull << 20;
  for (size_t i = 0; i < files; ++i) {
    // total / files is 41943, so sizes fall between 20971 and 62913 bytes and average about 41942.
    // The 5,000 files therefore come to about 200 MiB.
    size_t size = total / files / 2 + rng() % (total / files);
    // By i % 10, cases 0 to 7 go to workspace, 8 to sessions and 9 to pastes. Only 0 to 6 are .js
    // text, so case 7 is a binary file inside workspace.
    const char* desk = i % 10 < 8 ? "workspace" : i % 10 == 8 ? "sessions" : "pastes";
    std::filesystem::path p = home / desk / ("proj" + std::to_string(i % 50)) / ("sub" + std::to_string(i % 7)) /
                 ("file" + std::to_string(i) + (i % 10 < 7 ? ".js" : ".bin"));
    write(p, i % 10 < 7 ? text_bytes(rng, size) : binary_bytes(rng, size));
  }
}

}  // namespace qm::bench
