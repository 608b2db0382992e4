// The works unpacker on hostile zips: nothing lands outside the home, and the
// name sanitiser never yields an absolute path or a "." / ".." part.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "works/unpack.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Only the first 4096 bytes are sanitised, and an empty result passes every check below.
  std::string rel = qm::works::sanitize_entry_name(input.substr(0, 4096));
  if (!rel.empty() && (rel.front() == '/' || rel.back() == '/')) qm::fuzz::fail("sanitised name with a slash at an end: " + rel);
  if (rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos) qm::fuzz::fail("separator left in " + rel);
  // The check is per component, so "a/../b" fails on its ".." part.
  for (const auto& c : fs::path(rel))
    if (c == "." || c == ".." || c.empty()) qm::fuzz::fail("unsafe component in " + rel);

  fs::path parent = qm::fuzz::fresh_dir("unpack");
  fs::path home = parent / "home";
  fs::create_directories(home);
  fs::path zip = parent / "works.zip";
  // Input beginning "PK" is written as the zip unchanged; anything else becomes stored entries
  // with verbatim names.
  std::string bytes = input.starts_with("PK") ? std::string(input) : qm::fuzz::stored_zip(qm::fuzz::entries_from(input));
  qm::fuzz::write_bytes(zip, bytes);
  (void)qm::works::unpack_works(zip, home);
  // strays skips everything below home and allows only the zip itself, so any other path under
  // parent counts as an escape.
  auto out = qm::fuzz::strays(parent, home, {zip});
  if (!out.empty()) qm::fuzz::fail("written outside the home: " + out.front().string());
  return 0;
}
