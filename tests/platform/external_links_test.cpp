#include "platform/external_links.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(CheckExternalUri, AcceptsOnlyStrictUrisOfTheFourSchemes) {
  struct Case {
    const char* what;
    std::string uri;
    bool ok;
  } cases[] = {
      {"https page", "https://works.example/w/1?x=1#top", true},
      {"http with port and user", "http://kid@127.0.0.1:8080/", true},
      {"upper-case scheme", "HTTPS://works.example", true},
      {"ipv6 host", "http://[::1]:3080/", true},
      {"percent escapes", "https://works.example/%E4%BD%A0", true},
      {"mailto", "mailto:teacher@school.example?subject=hi", true},
      {"tel", "tel:+86-10-1234", true},
      {"empty", "", false},
      {"line feed", "https://works.example/\nrm", false},
      {"carriage return", "https://works.example/\r", false},
      {"space", "https://works.example/a b", false},
      {"tab", "mailto:a@b.example\t", false},
      {"nul", std::string("https://works.example/\0x", 24), false},
      {"delete", "https://works.example/\x7f", false},
      {"shell quoting", "https://works.example/`id`", false},
      {"non-ASCII byte", "https://works.example/你好", false},
      {"double quote", "https://works.example/\"", false},
      {"bad escape", "https://works.example/%zz", false},
      {"cut escape", "https://works.example/%4", false},
      {"no scheme", "works.example/w/1", false},
      {"leading dash", "-https://works.example", false},
      {"file", "file:///etc/passwd", false},
      {"javascript", "javascript:alert(1)", false},
      {"custom scheme", "steam://run/1", false},
      {"http without host", "http:/etc/passwd", false},
      {"https with empty host", "https:///path", false},
      {"host only a port", "https://:443/", false},
      {"host only user info", "https://kid@/", false},
  };
  for (const auto& c : cases) {
    auto checked = check_external_uri(c.uri);
    EXPECT_EQ(checked.has_value(), c.ok) << c.what;
    if (!c.ok && !checked) {
      EXPECT_FALSE(checked.error().empty()) << c.what;
    }
  }
}

TEST(MayLaunch, NeedsAUserGestureAndASecondSinceTheLastLaunch) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct Case {
    const char* what;
    bool gesture;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::chrono::steady_clock::time_point now;
    bool launch;
  } cases[] = {
      {"first launch on a click", true, std::nullopt, t0, true},
      {"no gesture, never launched", false, std::nullopt, t0, false},
      {"no gesture, long after", false, t0 - 60s, t0, false},
      {"a click right after a launch", true, t0 - 10ms, t0, false},
      {"a click just inside the second", true, t0 - 999ms, t0, false},
      {"a click a second later", true, t0 - 1000ms, t0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_launch(c.gesture, c.last, c.now), c.launch) << c.what;
}

}  // namespace
}  // namespace qm::platform
