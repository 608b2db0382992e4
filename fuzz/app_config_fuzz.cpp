// config.json reader: never crashes, and whatever it accepts survives a write
// and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // load_config turns away bytes that are not UTF-8 before the reader runs.
  if (!qm::fuzz::valid_utf8(text)) return 0;
  auto first = qm::core::deserialize_app_config(text);
  if (!first) {
    if (first.error().empty()) qm::fuzz::fail("a rejection without a text");
    return 0;
  }
  std::string written = qm::core::serialize_app_config(*first);
  if (!qm::fuzz::valid_utf8(written)) qm::fuzz::fail("the written form is not UTF-8:\n" + written);
  auto second = qm::core::deserialize_app_config(written);
  if (!second) qm::fuzz::fail("the written form does not read back: " + second.error() + "\n" + written);
  if (!(*second == *first)) qm::fuzz::fail("round trip changed the record:\n" + written);
  if (qm::core::serialize_app_config(*second) != written) qm::fuzz::fail("the written form is not stable");
  return 0;
}
