// The harness home: its place, its template, the desk restore, the web
// profile bundle and the provider file under HOME.
#include "harness/qel_home.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/os_error.h"
#include "base/try.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/desk.h"
#include "core/file_tree.h"
#include "harness/data_package.h"
#include "platform/folders.h"

namespace qm::harness {

namespace fs = std::filesystem;
using base::print_line;

namespace {

// The three files that mark profiles/web as complete: all three must be present, and an unpacked
// zip is accepted on the first one alone.
constexpr std::array<const char*, 3> kBundleMarkers{
    "node_modules/@parvoline/modlens/package.json",
    "node_modules/@quillmoth/file-paste/qel/index.js",
    "node_modules/@quillmoth/brand/qel/client.js",
};

// symlink_status is used, so a dangling link still counts as present; a status error counts as
// absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, and any error reads as "not a directory".
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The fallback install: it copies the template's profiles/web over web, does nothing without a
// template or that subfolder, and prints only when the copy reports success.
void template_route(const core::App& app, const fs::path& web) {
  auto tpl = find_qel_home_template(app);
  if (!tpl || !is_dir(*tpl / "profiles" / "web")) return;
  if (core::copy_dir_all(*tpl / "profiles" / "web", web)) {
    print_line("profile bundles 已从模板目录补装(可能缺原生依赖): " + core::display_path(web));
  }
}

}  // namespace

// Candidates are tried in order and the first present wins; an empty resource folder returns
// nullopt rather than searching relative paths.
std::optional<fs::path> find_qel_home_template(const core::App& app) {
  const fs::path& res = app.folders.resource_dir;
  if (res.empty()) return std::nullopt;
  for (const fs::path& c : {res / "qel-home-tpl", res / "_up_" / "qel-home-tpl"}) {
    if (present(c)) return c;
  }
  return std::nullopt;
}

// An empty QEL_DEV_HOME is treated as unset and falls through to the data folder.
std::expected<fs::path, std::string> qel_home_path(const core::App& app) {
  if (auto dev = platform::env("QEL_DEV_HOME"); dev && !dev->empty()) return fs::path(*dev);
  // On Linux the home lives in the XDG data folder, apart from config.json.
  if (app.folders.data_dir.empty()) return std::unexpected(std::string("无法确定应用数据目录"));
  return app.folders.data_dir / "qel-home";
}

std::expected<fs::path, std::string> ensure_qel_home(const core::App& app) {
  if (auto dev = platform::env("QEL_DEV_HOME"); dev && !dev->empty()) return fs::path(*dev);

  const fs::path home = QM_TRY(qel_home_path(app));
  // settings.yaml marks a home as already initialised, and such a home is used as it is.
  if (present(home / "settings.yaml")) return home;

  if (auto tpl = find_qel_home_template(app)) {
    if (core::copy_dir_all(*tpl, home)) {
      print_line("qel-home 已从模板初始化: " + core::display_path(home));
      return home;
    }
  }
  // Reached when there is no template or its copy failed: the home becomes an empty folder, and an
  // existing folder is no error.
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  return home;
}

void ensure_desk_restored(const core::App& app, const fs::path& home, const core::AppConfig& config) {
  std::lock_guard lock(core::desk_lock());
  // A login or fetch cut short gives the home back to the saved child first.
  if (auto settled = core::settle_desk(home, core::records_folder(app), config); !settled) print_line(settled.error());
  if (!config.child_id) return;
  const fs::path archive = home / "archived" / std::to_string(*config.child_id);
  // A link in the archive's place is set aside, never followed.
  if (!core::real_dir_or_set_aside(home, archive)) return;

  // Set when anything stays in the archive, which keeps the archive from being removed.
  bool left = false;
  for (const char* name : core::kDeskFolders) {
    const fs::path from = archive / name;
    if (!present(from) || !core::real_dir_or_set_aside(home, from)) continue;
    // A folder already in the home is never overwritten; its archived copy stays.
    if (present(home / name)) {
      left = true;
      continue;
    }
    if (auto moved = core::move_dir(from, home / name); !moved) {
      print_line(std::string("ensure 还原 ") + name + " 失败:" + moved.error());
      // A failed move keeps the archive only while its source still exists.
      left = left || present(from);
      continue;
    }
  }
  if (!left) {
    // Only an empty archive goes: anything else left in it stays.
    std::error_code ec;
    fs::remove(archive, ec);
    print_line("台面已还原(ensure): " + core::display_path(archive));
  }
}

void ensure_profile_bundles(const core::App& app, const fs::path& home) {
  const fs::path profiles = home / "profiles";
  const fs::path web = profiles / "web";
  bool complete = true;
  // For example, two markers out of three still counts as incomplete, so the bundle is
  // reinstalled.
  for (const char* m : kBundleMarkers) complete = complete && present(web / m);
  if (complete) return;

  const fs::path& res = app.folders.resource_dir;
  const fs::path zip = res / "profiles-web.zip";
  if (!res.empty() && present(zip)) {
    // The zip is unpacked beside web and then renamed into place, so a failed unpack never touches
    // the existing web. Each failure clears the staging folder and falls back to the template.
    const fs::path staging = profiles / "profiles-web.install-tmp";
    remove_quietly(staging);
    auto fallback = [&] {
      remove_quietly(staging);
      template_route(app, web);
    };
    if (auto unpacked = extract_zip(zip, staging); !unpacked) {
      print_line("profiles-web.zip 解压失败: " + unpacked.error());
      return fallback();
    }
    if (!present(staging / kBundleMarkers[0])) {
      print_line("profiles-web.zip 内容异常(缺 modlens)");
      return fallback();
    }
    std::error_code ec;
    // The old web is removed first, because rename onto a non-empty directory fails.
    if (present(web)) {
      fs::remove_all(web, ec);
      if (ec) {
        print_line("旧 profiles/web 删除失败: " + base::os_error_text(ec));
        return fallback();
      }
    }
    fs::rename(staging, web, ec);
    if (ec) {
      print_line("profiles/web 安装(rename)失败");
      return fallback();
    }
    print_line("profile bundles 已从 zip 补装: " + core::display_path(web));
    return;
  }
  // Without a resource folder or zip, only the template route is tried.
  template_route(app, web);
}

std::string modlens_config_json(const std::string& relay_base_url, const std::string& token) {
  nlohmann::ordered_json openai = nlohmann::ordered_json::object();
  openai["baseUrl"] = relay_base_url;
  openai["apiKey"] = token;
  openai["model"] = "MiniMax-M3";
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["providers"] = nlohmann::ordered_json::object({{"openai", openai}});
  doc["discover"] = nlohmann::ordered_json::array();
  // dump(-1) writes one line with no indentation. ordered_json keeps keys in insertion order, and
  // invalid UTF-8 in the URL or token is replaced rather than thrown.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_modlens_config(const core::App& app, const core::AppConfig& config) {
  auto home = platform::env("HOME");
  if (!home) return;
  // The file holds the login token: owner-only folder and file.
  const fs::path dir = fs::path(*home) / ".modlens";
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return;
  // mkdir with 0700 means a new folder is never wider than owner-only. An existing path is
  // accepted only if it is a directory, and its mode is then reset.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (!is_dir(dir)) return;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  (void)core::write_file_atomic(dir / "config.json", modlens_config_json(app.settings.relay_base_url, config.token),
                                fs::perms::owner_read | fs::perms::owner_write);
}

void remove_modlens_config() {
  auto home = platform::env("HOME");
  if (!home) return;
  std::error_code ec;
  // Only the file goes and the folder stays; a missing HOME or file is silently ignored.
  fs::remove(fs::path(*home) / ".modlens" / "config.json", ec);
}

}  // namespace qm::harness
