/*
 * Tests for the rules that decide what a web view window may hand to outside programs.
 * check_external_uri vets a URI's text, and is_new_click merges double clicks. A GestureState
 * holds one credit per press; the note_* calls feed it, and decide_navigation and
 * spend_for_download use it up. Per the cases, a click or an Enter gives an unspent credit, and a
 * navigation it starts inside the site moves that credit to Navigating. A launch or a saved
 * download spends the credit, and time or later input makes it stale. Each table replays steps
 * against one state and checks the verdict and what is left after every step.
 */
#include "platform/external_links.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::platform {
namespace {

// Only http, https, mailto and tel pass, with the scheme in any case. The text must be ASCII with
// well-formed percent escapes, and http(s) must name a real host. Whitespace, control bytes,
// backquotes, double quotes, a leading dash or any other scheme cause a rejection.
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
    // A rejection must carry a reason. The error is read only when the case expected a rejection
    // and got one.
    if (!c.ok && !checked) {
      EXPECT_FALSE(checked.error().empty()) << c.what;
    }
  }
}

// With a limit of 400, a press up to 400 ms after the last one is the same click: 5400 folds and
// 5401 does not. The last case expects unsigned wraparound, where 0x10 - 0xFFFFFF00 modulo 2^32 is
// 0x110, or 272 ms.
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

// What is left of a window's presses: unspent ones, and ones whose
// navigation inside the site may still redirect out or turn into a download.
struct Left {
  // Counts credits still waiting for a navigation.
  int unspent = 0;
  // Counts credits whose navigation inside the site is still under way.
  int navigating = 0;
};
Left left_of(const GestureState& gesture) {
  Left left;
  // Each credit is counted in exactly one of the two totals, chosen by its stage.
  for (const auto& c : gesture.credits) ++(c.stage == Credit::Stage::Unspent ? left.unspent : left.navigating);
  return left;
}

// One step of a window's navigations: what WebKit asks, what the window
// decides and what is left of the user's click afterwards.
struct Step {
  Navigation nav;
  NavigationVerdict verdict;
  Left after;
};

// Each builder sets only the flags it names, and the rest keep their defaults. Here
// link_activation follows the gesture, so a no-gesture call models a script's navigation.
Navigation outside_link(bool gesture) {
  return {.user_gesture = gesture, .decided_at_response = true, .link_activation = gesture};
}
// Unlike outside_link, this leaves decided_at_response unset. In the table, a mailto without a
// gesture is Ignore, while a link without one is Load.
Navigation outside_mail(bool gesture) { return {.user_gesture = gesture, .link_activation = gesture}; }
Navigation inside(bool gesture) {
  return {.user_gesture = gesture, .stays_inside = true, .decided_at_response = true, .link_activation = gesture};
}
// top chooses between a redirect of the top frame and a redirect of a sub-frame. There is no
// link_activation, since a redirect is not a click.
Navigation redirect_out(bool top, bool gesture) {
  return {.redirect = true, .user_gesture = gesture, .top_frame_redirect = top, .decided_at_response = true};
}
Navigation new_window(bool gesture) { return {.new_window = true, .user_gesture = gesture, .decided_at_response = true}; }

// The steps of the first table all come within a press's lifetime.
constexpr GestureClock kSoon{100};
// kArmed is one unspent credit pressed at 0. kSpent has no credits at all, and kInsideNavigation
// is a credit whose click already started a navigation inside the site.
const GestureState kArmed{.credits = {{.pressed = GestureClock{0}}}};
const GestureState kSpent{};
const GestureState kInsideNavigation{.credits = {{.pressed = GestureClock{0}, .stage = Credit::Stage::Navigating}}};
constexpr Left kOneUnspent{.unspent = 1};
constexpr Left kNone{};
constexpr Left kOneNavigating{.navigating = 1};
using V = NavigationVerdict;

// Each step works on the state the step before it left. In the fetch chain, the first outside link
// spends the only credit and launches. Later links, with nothing left, fall back to Load, and the
// mailto falls back to Ignore.
TEST(DecideNavigation, OneClickLaunchesAtMostOnceWhateverFollows) {
  struct Case {
    const char* what;
    GestureState start;
    std::vector<Step> steps;
  } cases[] = {
      {"a click on an outside link launches it and is spent",
       kArmed, {{outside_link(true), V::Launch, kNone}}},
      {"a click on a mailto link launches it",
       kArmed, {{outside_mail(true), V::Launch, kNone}}},
      {"a script's navigation without a gesture launches nothing, the response decides",
       kArmed, {{outside_link(false), V::Load, kOneUnspent}}},
      {"a mailto navigation without a gesture is stopped",
       kArmed, {{outside_mail(false), V::Ignore, kOneUnspent}}},
      {"WebKit's gesture without a real click launches nothing",
       kSpent, {{outside_link(true), V::Load, kNone}, {outside_mail(true), V::Ignore, kNone}}},
      {"a fetch chain after the click: the first navigation launches, the rest do not",
       kArmed,
       {{outside_link(true), V::Launch, kNone},
        {outside_link(true), V::Load, kNone},
        {outside_link(true), V::Load, kNone},
        {outside_mail(true), V::Ignore, kNone}}},
      {"frames fanned out from the click: one launch",
       kArmed,
       {{outside_link(true), V::Launch, kNone}, {outside_link(true), V::Load, kNone},
        {outside_link(true), V::Load, kNone}}},
      {"a click on a link of the site, redirected out by the server: one launch",
       kArmed,
       {{inside(true), V::Load, kOneNavigating},
        {redirect_out(true, true), V::Launch, kNone},
        {redirect_out(true, true), V::Ignore, kNone}}},
      {"a frame's redirect out never launches, nor spends the click's navigation",
       kInsideNavigation, {{redirect_out(false, true), V::Load, kOneNavigating}}},
      {"a held frame's redirect (started before the click, no gesture) launches nothing",
       kInsideNavigation, {{redirect_out(true, false), V::Ignore, kOneNavigating}}},
      {"a redirect out with no click behind it is stopped in the top frame",
       kSpent, {{redirect_out(true, true), V::Ignore, kNone}}},
      {"a frame reloading without a gesture beside the link leaves the click",
       kArmed,
       {{inside(false), V::Load, kOneUnspent}, {inside(false), V::Load, kOneUnspent}, {outside_link(true), V::Launch, kNone}}},
      {"a redirect inside the site stays and keeps the click's navigation",
       kInsideNavigation,
       {{{.redirect = true, .user_gesture = true, .stays_inside = true}, V::Load, kOneNavigating}}},
      {"a new window on a click launches",
       kArmed, {{new_window(true), V::Launch, kNone}}},
      {"a new window without a click is stopped",
       kSpent, {{new_window(true), V::Ignore, kNone}, {new_window(false), V::Ignore, kNone}}},
      {"a new window of the site itself on a click goes to the browser too",
       kArmed, {{{.new_window = true, .user_gesture = true, .stays_inside = true}, V::Launch, kNone}}},
  };
  for (const auto& c : cases) {
    // The case's start state is copied, so the shared constants stay unchanged across cases.
    GestureState gesture = c.start;
    int n = 0;
    for (const auto& step : c.steps) {
      ++n;
      EXPECT_EQ(decide_navigation(step.nav, gesture, kSoon), step.verdict) << c.what << ", step " << n;
      EXPECT_EQ(left_of(gesture).unspent, step.after.unspent) << c.what << ", step " << n;
      EXPECT_EQ(left_of(gesture).navigating, step.after.navigating) << c.what << ", step " << n;
    }
  }
}

// A credit earns a download at most once. Both an unspent credit and one that is navigating return
// true on the first call and false on the second.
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
    EXPECT_EQ(spend_for_download(gesture, kSoon), c.first) << c.what;
    EXPECT_EQ(spend_for_download(gesture, kSoon), c.second) << c.what << ", again";
  }
}

// The real input a window sees and what the page then asks, on the window's
// clock (ms after the first press).
struct Input {
  // Every kind except Navigation and Download becomes a note_* or end_navigations call in the loop
  // below. Those two compare a result against the fields that follow.
  enum class Is { Click, Letter, Enter, EnterUp, FocusLost, LoadEnded, DownloadAnswer, Navigation, Download };
  Is is;
  int at_ms;
  Navigation nav{};
  // Holds the expected verdict; only Navigation inputs read it.
  NavigationVerdict verdict = V::Load;  // for a navigation
  // Holds the expected spend_for_download result; only Download inputs read it.
  bool saved = false;                   // for a download
};
using I = Input::Is;

// This carries a gesture flag but no link activation, which is how the cases model WebKit's
// gesture when no link was clicked.
Navigation mail_from_script() { return {.user_gesture = true}; }
// This is like mail_from_script but is decided at the response. In the table it loads without a
// launch.
Navigation form_sent_out() { return {.user_gesture = true, .decided_at_response = true}; }

// The cases set the timings. An unspent credit launches at 900 ms but is stale at 1001 ms. A
// credit moved to Navigating still launches at 3000 ms but not at 10011 ms. An Enter that repeats
// without EnterUp gives no new credit, and typing a letter or pressing Enter after a click takes
// the place of that click.
TEST(GestureCredits, EachPressIsOneCreditSpentSoonAfterItOrNever) {
  struct Case {
    const char* what;
    std::vector<Input> inputs;
  } cases[] = {
      {"a click spent within a second launches",
       {{I::Click, 0}, {I::Navigation, 900, outside_mail(true), V::Launch}}},
      {"a click into a text field is stale a second later, whatever WebKit says",
       {{I::Click, 0}, {I::Navigation, 1001, mail_from_script(), V::Ignore}}},
      {"a click is stale 30 s later",
       {{I::Click, 0}, {I::Navigation, 30000, mail_from_script(), V::Ignore}}},
      {"a letter typed after a click: the page's navigation is the letter's",
       {{I::Click, 0}, {I::Letter, 200}, {I::Navigation, 250, mail_from_script(), V::Ignore}}},
      {"a click whose navigation of the site got no page: no later redirect out launches",
       {{I::Click, 0},
        {I::Navigation, 10, inside(true), V::Load},
        {I::LoadEnded, 30},
        {I::Navigation, 400, redirect_out(true, true), V::Ignore},
        {I::Download, 500, {}, V::Load, false}}},
      {"the click's navigation answered by a slow server still redirects out",
       {{I::Click, 0}, {I::Navigation, 10, inside(true), V::Load}, {I::Navigation, 3000, redirect_out(true, true), V::Launch}}},
      {"the click's navigation is stale once its own lifetime is over",
       {{I::Click, 0}, {I::Navigation, 10, inside(true), V::Load}, {I::Navigation, 10011, redirect_out(true, true), V::Ignore},
        {I::Download, 10020, {}, V::Load, false}}},
      {"Enter on a link launches it once, however long it is held",
       {{I::Enter, 0},
        {I::Navigation, 10, outside_mail(true), V::Launch},
        {I::Enter, 500},
        {I::Navigation, 510, outside_mail(true), V::Ignore},
        {I::Enter, 533},
        {I::Navigation, 540, outside_mail(true), V::Ignore},
        {I::EnterUp, 2000},
        {I::Enter, 2100},
        {I::Navigation, 2110, outside_mail(true), V::Launch}}},
      {"Enter in a text field whose script changes the location launches nothing",
       {{I::Enter, 0}, {I::Navigation, 5, mail_from_script(), V::Ignore}}},
      {"Enter in a form sent out launches nothing (the response decides, and stops a top frame)",
       {{I::Enter, 0}, {I::Navigation, 5, form_sent_out(), V::Load}}},
      {"a click into a text field, then Enter to send: nothing",
       {{I::Click, 0}, {I::Enter, 300}, {I::Navigation, 305, form_sent_out(), V::Load},
        {I::Navigation, 310, mail_from_script(), V::Ignore}}},
      {"Enter with a script's download saves nothing",
       {{I::Enter, 0}, {I::Download, 20, {}, V::Load, false}}},
      {"Enter on a link of the site that turns into a download saves it",
       {{I::Enter, 0}, {I::Navigation, 5, inside(true), V::Load}, {I::Download, 1500, {}, V::Load, true}}},
      {"two clicked downloads 0.6 s apart: each is saved",
       {{I::Click, 0},
        {I::Navigation, 10, inside(true), V::Load},
        {I::Click, 600},
        {I::Navigation, 610, inside(true), V::Load},
        {I::Download, 1000, {}, V::Load, true},
        {I::Download, 1600, {}, V::Load, true},
        {I::Download, 1700, {}, V::Load, false}}},
      {"a clicked download whose load WebKit ends before it reports the download is saved, once",
       {{I::Click, 0}, {I::Navigation, 10, inside(true), V::Load}, {I::DownloadAnswer, 900}, {I::LoadEnded, 910},
        {I::Download, 920, {}, V::Load, true}, {I::Download, 930, {}, V::Load, false}}},
      {"a script's download answer after a 204 click saves nothing",
       {{I::Click, 0}, {I::Navigation, 10, inside(true), V::Load}, {I::LoadEnded, 30}, {I::DownloadAnswer, 2000},
        {I::Download, 2010, {}, V::Load, false}}},
      {"Enter held while the window loses the keyboard: the next Enter counts",
       {{I::Enter, 0}, {I::FocusLost, 100}, {I::Enter, 1000}, {I::Navigation, 1010, outside_mail(true), V::Launch}}},
      {"a second click replaces the first one's credit",
       {{I::Click, 0}, {I::Click, 500}, {I::Navigation, 510, outside_mail(true), V::Launch},
        {I::Navigation, 520, outside_mail(true), V::Ignore}}},
  };
  for (const auto& c : cases) {
    // Each case starts with no credits, and its times count in milliseconds from its own first
    // input.
    GestureState gesture;
    int n = 0;
    for (const auto& in : c.inputs) {
      ++n;
      GestureClock at{in.at_ms};
      switch (in.is) {
        case I::Click: note_click(gesture, at); break;
        case I::Letter: note_key_press(gesture, false, at); break;
        case I::Enter: note_key_press(gesture, true, at); break;
        // A release takes no time value. It only ends the held Enter, so the next Enter counts
        // again.
        case I::EnterUp: note_key_release(gesture, true); break;
        case I::FocusLost: note_focus_lost(gesture); break;
        // Per the cases, ending the loads drops credits that are Navigating, so a later redirect
        // out or download gets nothing.
        case I::LoadEnded: end_navigations(gesture); break;
        // A download answer that comes before the load ends keeps the credit for the download
        // reported after it. In the 204 case, the answer comes after the credit was dropped and
        // saves nothing.
        case I::DownloadAnswer: note_download_answer(gesture, at); break;
        case I::Navigation:
          EXPECT_EQ(decide_navigation(in.nav, gesture, at), in.verdict) << c.what << ", input " << n;
          break;
        case I::Download:
          EXPECT_EQ(spend_for_download(gesture, at), in.saved) << c.what << ", input " << n;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace qm::platform
