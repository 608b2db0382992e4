#include "core/desk.h"

#include <cstdio>

#include "core/file_tree.h"

namespace qm::core {

namespace fs = std::filesystem;

std::recursive_mutex& desk_lock() {
  static std::recursive_mutex mu;
  return mu;
}

std::expected<void, std::string> archive_desk(const fs::path& home, const fs::path& archive) {
  std::error_code ec;
  auto st = fs::symlink_status(archive, ec);
  if (!ec && fs::exists(st)) {
    fs::remove_all(archive, ec);
    if (ec) return std::unexpected("清理旧归档失败(" + display_path(archive) + "):" + io_error_text(ec));
  }

  bool moved = false;
  for (const char* name : kDeskFolders) {
    auto from = home / name;
    std::error_code sec;
    if (!fs::exists(fs::symlink_status(from, sec))) continue;
    auto r = move_dir(from, archive / name);
    if (!r) return std::unexpected(std::string("归档 ") + name + " 失败:" + r.error());
    moved = true;
  }

  if (moved) {
    std::string line = "台面已归档: " + display_path(archive) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return {};
}

namespace {

// Missing, or an empty folder an earlier backup left behind.
bool holds_nothing(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_directory(st)) return false;
  return fs::directory_iterator(p, ec) == fs::directory_iterator() && !ec;
}

}  // namespace

fs::path backup_archive_path(const fs::path& home, std::uint64_t unix_seconds) {
  const std::string base = "_replaced_" + std::to_string(unix_seconds);
  fs::path root = home / "archived";
  fs::path candidate = root / base;
  for (std::uint64_t n = 2; !holds_nothing(candidate); ++n) candidate = root / (base + "-" + std::to_string(n));
  return candidate;
}

}  // namespace qm::core
