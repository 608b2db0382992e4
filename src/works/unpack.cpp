#include "works/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/crash_point.h"
#include "core/file_tree.h"
#include "core/zip_archive.h"
#include "core/zip_names.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using base::fill;

namespace {


bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Drops a leading Windows prefix: "C:", "//server/share", "//?/C:", "//?/UNC/server/share", "//./device".
std::string_view strip_prefix(std::string_view s) {
  auto take_component = [](std::string_view& v) {
    auto at = v.find('/');
    std::string_view head = v.substr(0, at);
    v = at == std::string_view::npos ? std::string_view{} : v.substr(at + 1);
    return head;
  };
  if (s.starts_with("//?/") || s.starts_with("//./")) {
    std::string_view rest = s.substr(4);
    std::string_view probe = rest;
    std::string_view head = take_component(probe);
    if (head == "UNC") {
      take_component(probe);
      take_component(probe);
      return probe;
    }
    return probe;  // the drive or the device
  }
  if (s.starts_with("//") && s.size() > 2 && s[2] != '/') {
    std::string_view rest = s.substr(2);
    take_component(rest);  // server
    take_component(rest);  // share
    return rest;
  }
  if (is_drive(s)) return s.substr(2);
  return s;
}

bool inside(const fs::path& base, const fs::path& target) {
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

// Resolves home/rel with links followed as far as the path exists; a link
// that cannot be resolved (dangling) gives an error.
std::expected<fs::path, std::error_code> resolve_target(const fs::path& home, const std::string& rel) {
  fs::path cur = home;
  fs::path rest = rel;
  auto it = rest.begin();
  for (; it != rest.end(); ++it) {
    fs::path next = cur / *it;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path real = fs::canonical(next, ec);
      if (ec) return std::unexpected(ec);
      cur = real;
    } else {
      cur = next;
    }
  }
  for (; it != rest.end(); ++it) cur /= *it;
  return cur;
}

// A failure of the file system names the step and the file; the ZIP
// reader's own texts stay as they are.
std::string unpack_failed(const fs::path& target, std::string_view error) {
  return "解压作品失败(" + core::display_path(target) + "):" + std::string(error);
}

// The folders of one unpacking: each entry's folder is resolved (links
// followed) and made once, not again for every file in it. What this call
// makes are plain folders, so a resolution stays true while it runs.
class Folders {
 public:
  explicit Folders(const fs::path& home) : home_(home) {}

  // As resolve_target(home, rel), with the entry's folder taken from memory.
  std::expected<fs::path, std::error_code> resolve(const std::string& rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) return resolve_target(home_, rel);
    std::string folder = rel.substr(0, slash);
    auto known = resolved_.find(folder);
    if (known == resolved_.end()) {
      auto r = resolve_target(home_, folder);
      if (!r) return r;
      known = resolved_.emplace(std::move(folder), std::move(*r)).first;
    }
    return resolve_target(known->second, rel.substr(slash + 1));
  }

  std::expected<void, std::string> make(const fs::path& dir) {
    if (made_.contains(dir.native())) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(unpack_failed(dir, base::os_error_text(ec)));
    made_.insert(dir.native());
    return {};
  }

 private:
  fs::path home_;
  std::unordered_map<std::string, fs::path> resolved_;
  std::unordered_set<std::string> made_;
};

std::expected<void, std::string> write_entry(zip_t* za, zip_uint64_t index, const fs::path& target, Folders& folders) {
  if (target.has_parent_path()) QM_TRY(folders.make(target.parent_path()));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return std::unexpected(std::string(zip_strerror(za)));
  // The desk is the harness's too: what it left at the target is not waited on.
  auto file = base::create_regular_file(target, 0644);
  if (!file) {
    zip_fclose(zf);
    return std::unexpected(unpack_failed(target, file.error()));
  }
  int fd = file->release();
  static thread_local std::vector<char> buf(1 << 18);
  std::expected<void, std::string> result;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = std::unexpected(std::string(zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    if (auto w = base::write_all(fd, buf.data(), static_cast<std::size_t>(n)); !w) {
      result = std::unexpected(unpack_failed(target, w.error()));
      break;
    }
  }
  if (::close(fd) != 0 && result) result = std::unexpected(unpack_failed(target, base::os_error_text(errno)));
  zip_fclose(zf);
  return result;
}

}  // namespace

std::string sanitize_entry_name(std::string_view name) {
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  std::string s(name);
  base::replace_all(s, '\\', '/');
  std::string_view rest = strip_prefix(s);
  std::string out;
  while (!rest.empty()) {
    auto at = rest.find('/');
    std::string_view part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::expected<void, std::string> unpack_works(const fs::path& zip_path, const fs::path& home) {
  int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fill("打开作品包失败:{}", base::os_error_text(errno)));
  // The names as stored, so each can be cut at its first NUL (libzip blanks
  // NULs). Read before the archive takes the descriptor over.
  auto names = core::zip_stored_names(fd);
  auto opened = core::open_zip_pread(fd, ZIP_RDONLY);
  if (!opened) return std::unexpected(fill("作品包不是有效 zip:{}", opened.error()));
  zip_t* za = *opened;
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, [](zip_t* z) { zip_discard(z); });

  std::error_code ec;
  fs::path canon = fs::canonical(home, ec);
  if (ec) return std::unexpected(fill("目标目录异常:{}", base::os_error_text(ec)));
  fs::create_directories(canon, ec);
  if (ec) return std::unexpected(unpack_failed(canon, base::os_error_text(ec)));

  Folders folders(canon);
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(std::string(zip_strerror(za)));
    std::string stored(core::entry_name(names, index, raw));
    std::string rel = sanitize_entry_name(stored);
    auto target = folders.resolve(rel);
    if (!target || !inside(canon, *target))
      return std::unexpected(fill("作品包内容不安全(非法路径:{}),已停止解压", rel));
    if (!stored.empty() && (stored.back() == '/' || stored.back() == '\\')) {
      QM_TRY(folders.make(*target));
      continue;
    }
    QM_TRY(write_entry(za, index, *target, folders));
    core::crash_point("unpack_entry");
  }
  return {};
}

}  // namespace qm::works
