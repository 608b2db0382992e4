// The package unpacker on hostile zips: entry names never put a file outside
// the destination. Input starting with "PK" is the zip itself; anything else
// becomes stored entries (name<TAB>data per line) with their names verbatim.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "harness/data_package.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The name helper alone: only ordinary components, never absolute.
  auto rel = qm::harness::zip_entry_relative_path(input.substr(0, 4096));
  if (rel.is_absolute() || rel.has_root_path()) qm::fuzz::fail("absolute entry path: " + rel.string());
  for (const auto& c : rel)
    if (c == "." || c == ".." || c.empty()) qm::fuzz::fail("unsafe component in " + rel.string());

  fs::path parent = qm::fuzz::fresh_dir("extract");
  fs::path dest = parent / "out" / "pkg";
  fs::path zip = parent / "in.zip";
  std::string bytes = input.starts_with("PK") ? std::string(input) : qm::fuzz::stored_zip(qm::fuzz::entries_from(input));
  qm::fuzz::write_bytes(zip, bytes);
  (void)qm::harness::extract_zip(zip, dest);
  auto out = qm::fuzz::strays(parent, dest, {zip, parent / "out"});
  if (!out.empty()) qm::fuzz::fail("written outside the destination: " + out.front().string());
  return 0;
}
