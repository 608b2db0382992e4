#include "platform/external_links.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(IsNewClick, FoldsTheSecondPressOfADoubleClickIntoTheFirst) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> last;
    std::uint32_t press;
    bool is_new;
  } cases[] = {
      {"the first press of a window", std::nullopt, 5000, true},
      {"the second press of a double click", 5000, 5250, false},
      {"a press just at the double click time", 5000, 5400, false},
      {"a press after the double click time", 5000, 5401, true},
      {"a press long after", 5000, 90000, true},
      {"a double click across the wrap of the event clock", 0xFFFFFF00u, 0x00000010u, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_new_click(c.last, c.press, 400), c.is_new) << c.what;
}

// One step of a window's navigations: what WebKit asks, what the window
// decides and what is left of the user's click afterwards.
struct Step {
  Navigation nav;
  NavigationVerdict verdict;
  GestureState after;
};

Navigation outside_link(bool gesture) { return {.user_gesture = gesture, .decided_at_response = true}; }
Navigation outside_mail(bool gesture) { return {.user_gesture = gesture}; }
Navigation inside(bool gesture) { return {.user_gesture = gesture, .stays_inside = true, .decided_at_response = true}; }
Navigation redirect_out(bool top, bool gesture) {
  return {.redirect = true, .user_gesture = gesture, .top_frame_redirect = top, .decided_at_response = true};
}
Navigation new_window(bool gesture) { return {.new_window = true, .user_gesture = gesture, .decided_at_response = true}; }

constexpr GestureState kArmed{.armed = true};
constexpr GestureState kSpent{};
constexpr GestureState kInsideNavigation{.inside_navigation = true};
using V = NavigationVerdict;

TEST(DecideNavigation, OneClickLaunchesAtMostOnceWhateverFollows) {
  struct Case {
    const char* what;
    GestureState start;
    std::vector<Step> steps;
  } cases[] = {
      {"a click on an outside link launches it and is spent",
       kArmed, {{outside_link(true), V::Launch, kSpent}}},
      {"a click on a mailto link launches it",
       kArmed, {{outside_mail(true), V::Launch, kSpent}}},
      {"a script's navigation without a gesture launches nothing, the response decides",
       kArmed, {{outside_link(false), V::Load, kArmed}}},
      {"a mailto navigation without a gesture is stopped",
       kArmed, {{outside_mail(false), V::Ignore, kArmed}}},
      {"WebKit's gesture without a real click launches nothing",
       kSpent, {{outside_link(true), V::Load, kSpent}, {outside_mail(true), V::Ignore, kSpent}}},
      {"a fetch chain after the click: the first navigation launches, the rest do not",
       kArmed,
       {{outside_link(true), V::Launch, kSpent},
        {outside_link(true), V::Load, kSpent},
        {outside_link(true), V::Load, kSpent},
        {outside_mail(true), V::Ignore, kSpent}}},
      {"frames fanned out from the click: one launch",
       kArmed,
       {{outside_link(true), V::Launch, kSpent}, {outside_link(true), V::Load, kSpent},
        {outside_link(true), V::Load, kSpent}}},
      {"a click on a link of the site, redirected out by the server: one launch",
       kArmed,
       {{inside(true), V::Load, kInsideNavigation},
        {redirect_out(true, true), V::Launch, kSpent},
        {redirect_out(true, true), V::Ignore, kSpent}}},
      {"a frame's redirect out never launches, nor spends the click's navigation",
       kInsideNavigation, {{redirect_out(false, true), V::Load, kInsideNavigation}}},
      {"a held frame's redirect (started before the click, no gesture) launches nothing",
       kInsideNavigation, {{redirect_out(true, false), V::Ignore, kInsideNavigation}}},
      {"a redirect out with no click behind it is stopped in the top frame",
       kSpent, {{redirect_out(true, true), V::Ignore, kSpent}}},
      {"a frame reloading without a gesture beside the link leaves the click",
       kArmed,
       {{inside(false), V::Load, kArmed}, {inside(false), V::Load, kArmed}, {outside_link(true), V::Launch, kSpent}}},
      {"a redirect inside the site stays and keeps the click's navigation",
       kInsideNavigation,
       {{{.redirect = true, .user_gesture = true, .stays_inside = true}, V::Load, kInsideNavigation}}},
      {"a new window on a click launches",
       kArmed, {{new_window(true), V::Launch, kSpent}}},
      {"a new window without a click is stopped",
       kSpent, {{new_window(true), V::Ignore, kSpent}, {new_window(false), V::Ignore, kSpent}}},
      {"a new window of the site itself on a click goes to the browser too",
       kArmed, {{{.new_window = true, .user_gesture = true, .stays_inside = true}, V::Launch, kSpent}}},
  };
  for (const auto& c : cases) {
    GestureState gesture = c.start;
    int n = 0;
    for (const auto& step : c.steps) {
      ++n;
      EXPECT_EQ(decide_navigation(step.nav, gesture), step.verdict) << c.what << ", step " << n;
      EXPECT_EQ(gesture.armed, step.after.armed) << c.what << ", step " << n;
      EXPECT_EQ(gesture.inside_navigation, step.after.inside_navigation) << c.what << ", step " << n;
    }
  }
}

TEST(SpendForDownload, OnlyAClickOrTheNavigationItStartedEarnsOneDownload) {
  struct Case {
    const char* what;
    GestureState start;
    bool first;
    bool second;
  } cases[] = {
      {"no click", kSpent, false, false},
      {"a click not yet spent", kArmed, true, false},
      {"the click's navigation that turned into a download", kInsideNavigation, true, false},
  };
  for (const auto& c : cases) {
    GestureState gesture = c.start;
    EXPECT_EQ(spend_for_download(gesture), c.first) << c.what;
    EXPECT_EQ(spend_for_download(gesture), c.second) << c.what << ", again";
  }
}

}  // namespace
}  // namespace qm::platform
