// Helpers shared by the fuzz targets: a scratch folder per process, an App on
// the in-memory shell, a zip written byte by byte from fuzz input, and the
// check that nothing was written outside a destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/memory/memory_shell.h"

namespace qm::fuzz {

// Aborts with a message; libFuzzer records the input that got here.
[[noreturn]] void fail(const std::string& what);

// One scratch folder for the life of the process (removed at exit).
const std::filesystem::path& scratch();

// A fresh, empty folder below the scratch folder.
std::filesystem::path fresh_dir(const std::string& name);

struct FuzzApp {
  platform::MemoryShell shell;
  std::unique_ptr<core::App> app;
  explicit FuzzApp(const std::filesystem::path& root);
};

struct ZipEntry {
  std::string name;  // raw bytes, NUL included
  std::string data;
};

// Entries from fuzz input: records separated by '\n', each "name" or
// "name\tdata" (the data's escapes \n and \t are not needed; the fuzzer finds
// its own bytes).
std::vector<ZipEntry> entries_from(std::string_view input);
// A zip of stored entries, names written as given (no check of any kind).
std::string stored_zip(const std::vector<ZipEntry>& entries);

// Strict UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid_utf8(std::string_view text);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// Every path below parent that is neither below inside nor one of allowed.
std::vector<std::filesystem::path> strays(const std::filesystem::path& parent, const std::filesystem::path& inside,
                                          const std::vector<std::filesystem::path>& allowed);

}  // namespace qm::fuzz
