/*
 * Picks the per-process path of the temporary works zip and packs the desk folders under home into
 * it.
 */
#include "works/works_zip.h"

#include <unistd.h>

#include "core/app.h"
#include "core/desk.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;

namespace {
std::string temp_name() { return "quillmoth-works-" + std::to_string(::getpid()) + ".zip"; }
}  // namespace

fs::path works_zip_temp_path() { return platform::temp_dir() / temp_name(); }

fs::path works_zip_temp_path(const core::App& app) {
  // An empty app temporary folder falls back to the system temporary folder.
  if (app.folders.temp_dir.empty()) return works_zip_temp_path();
  return app.folders.temp_dir / temp_name();
}

std::expected<void, std::string> pack_works(const fs::path& home, const fs::path& zip_path) {
  std::vector<PackItem> items;
  // Each folder's entries are prefixed with its name. Dot names are kept, and a missing folder
  // adds nothing.
  for (const char* desk : core::kDeskFolders) walk_tree(home / desk, desk, false, items);
  return write_zip(zip_path, items, "创建临时作品包失败:{}");
}

}  // namespace qm::works
