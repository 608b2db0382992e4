// The reader of outside JSON (every service reply, the harness's records):
// never crashes on any depth or size, keeps its bounds, and what it accepts
// written out reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bounded_json.h"
#include "core/account_api.h"
#include "fuzz_support.h"

namespace {

int depth_of(const nlohmann::json& v) {
  // Bounded by the reader's limit, so this recursion is too.
  int deepest = 0;
  if (v.is_structured()) {
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::base::parse_bounded_json(text);
  (void)qm::core::reply_error_text(text);
  if (!parsed) {
    if (parsed.error().empty()) qm::fuzz::fail("a rejection without a text");
    return 0;
  }
  if (depth_of(*parsed) > qm::base::kJsonDepthLimit) qm::fuzz::fail("accepted a value deeper than the limit");
  std::string written = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto again = qm::base::parse_bounded_json(written);
  if (!again) qm::fuzz::fail("the written form does not read back: " + again.error());
  if (*again != *parsed) qm::fuzz::fail("round trip changed the value:\n" + written);
  return 0;
}
