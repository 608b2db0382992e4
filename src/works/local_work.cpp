/*
 * Answers the desk questions by walking folders with POSIX directory calls.
 * has_local_work_blocking stops at the first entry in any desk folder. workspace_dirs_blocking
 * lists each workspace subfolder with its count from count_files and sorts the list by name.
 * count_files seeds the ancestor chain that count_below carries down the recursion, so folder
 * links are followed without looping.
 */
#include "works/local_work.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/desk.h"
#include "core/file_tree.h"
#include "harness/qel_home.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::fill;

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// A folder that cannot be opened counts 0. stat follows links, so a link to a folder recurses;
// anything else, including an entry stat fails on, counts as one file.
std::uint64_t count_below(const fs::path& folder, std::vector<FolderId>& ancestors) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.front() == '.') continue;  // ".", ".." and hidden names
    fs::path item = folder / std::string(name);
    struct stat st {};
    if (::stat(item.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      FolderId id{st.st_dev, st.st_ino};
      // A folder already on the current path, matched by device and inode, is a cycle. Siblings
      // that reach the same folder through different links are each counted.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
      ancestors.push_back(id);
      total += count_below(item, ancestors);
      ancestors.pop_back();
    } else {
      total += 1;
    }
  }
  ::closedir(dir);
  return total;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::uint64_t count_files(const fs::path& folder) {
  std::vector<FolderId> ancestors;
  struct stat st {};
  // Seeding the top folder means a link inside it that points back to itself is skipped.
  if (::stat(folder.c_str(), &st) == 0) ancestors.push_back({st.st_dev, st.st_ino});
  return count_below(folder, ancestors);
}

std::expected<bool, std::string> has_local_work_blocking(core::App& app) {
  auto home = QM_TRY(harness::ensure_qel_home(app));
  for (const char* desk : core::kDeskFolders) {
    fs::path p = home / desk;
    if (!is_dir(p)) continue;
    DIR* dir = ::opendir(p.c_str());
    if (!dir) continue;
    bool any = false;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      // Unlike count_files, hidden names count as work here.
      if (name == "." || name == "..") continue;
      any = true;
      break;
    }
    ::closedir(dir);
    if (any) return true;
  }
  return false;
}

std::expected<nlohmann::json, std::string> workspace_dirs_blocking(core::App& app) {
  auto home = QM_TRY(harness::ensure_qel_home(app));
  nlohmann::json out = nlohmann::json::object();
  out["dirs"] = nlohmann::json::array();
  fs::path ws = home / "workspace";
  // A missing workspace gives an empty list, not an error.
  if (!is_dir(ws)) return out;
  std::error_code ec;
  fs::directory_iterator it(ws, ec);
  if (ec) return std::unexpected(fill("读作品目录失败:{}", base::os_error_text(ec)));
  std::vector<std::pair<std::string, std::uint64_t>> dirs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure partway through stops the walk; the folders read so far are still returned.
    if (ec) break;
    std::string name = base::lossy_utf8(it->path().filename().string());
    if (name.starts_with(".")) continue;
    if (!is_dir(it->path())) continue;
    std::uint64_t n = count_files(it->path());
    // Folders holding nothing, or only hidden names, are left out.
    if (n == 0) continue;
    dirs.emplace_back(std::move(name), n);
  }
  // std::string compares as unsigned bytes: UTF-8 byte order.
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, n] : dirs) {
    nlohmann::json d = nlohmann::json::object();
    d["files"] = n;
    d["name"] = name;
    out["dirs"].push_back(std::move(d));
  }
  return out;
}

}  // namespace qm::works
