/*
 * Builds the read-only context the shell reads before its loop: the main window's settings, the
 * package name with a version parsed from core::kVersion, and the default icon rendered opaque at
 * default_icon_size. A version that fails to parse fails the whole build with the parser's
 * message.
 */
#include "app/app_context.h"

#include <charconv>

#include "app/icon_art.h"
#include "base/try.h"
#include "core/settings.h"

namespace qm::app {

std::expected<SemVer, std::string> parse_semver(const std::string& text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::unexpected("invalid version: " + text);
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::unexpected("invalid version: " + text);
      ++p;
    }
  }
  // Trailing text fails: "1.2.3" parses, but "1.2.3-rc" and "1.2" do not.
  if (p != end) return std::unexpected("invalid version: " + text);
  return v;
}

std::expected<AppContext, std::string> build_app_context() {
  AppContext ctx;
  auto& w = ctx.main_window;
  w.label = "main";
  w.content = platform::AppPage{"index.html"};
  w.title = "Quillmoth 客户端";
  w.inner_size = {520, 720};
  w.min_size = platform::Size{480, 640};
  w.centered = true;
  w.maximizable = false;
  w.resizable = true;
  w.visible = true;
  w.focused = true;

  auto version = QM_TRY(parse_semver(core::kVersion));
  ctx.package = PackageInfo{core::kProductName, version};

  ctx.default_icon = render_icon(ctx.default_icon_size, true);
  return ctx;
}

}  // namespace qm::app
