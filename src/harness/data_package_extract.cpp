// The client's zip unpacker: every entry lands below the destination as a
// plain file or folder.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/file_tree.h"
#include "core/zip_archive.h"
#include "core/zip_names.h"
#include "harness/data_package.h"

namespace qm::harness {

namespace fs = std::filesystem;
using base::write_all;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// True when the component begins with an ASCII letter and a colon, as in "C:" or "c:foo".
bool is_drive(std::string_view comp) {
  return comp.size() >= 2 && comp[1] == ':' &&
         ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'));
}


std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// zip_discard closes the archive without writing anything back.
struct ZipClose {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};


// create_directories with a memory of what this call already made, so a tree
// of many small files costs one mkdir per folder.
class DirMaker {
 public:
  // A failed create is not remembered, so the same folder is tried again next time.
  std::expected<void, std::string> make(const fs::path& dir) {
    if (made_.contains(dir.native())) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
    made_.insert(dir.native());
    return {};
  }

 private:
  std::unordered_set<std::string> made_;
};

}  // namespace

// Splitting keeps empty pieces, so "a//b" yields "a", "", "b".
fs::path zip_entry_relative_path(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  std::vector<std::string_view> comps;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_sep(name[i])) {
      comps.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }

  std::size_t first = 0;
  // "\\srv\share\x" gives the pieces "", "", "srv", "share", "x", and skipping 4 leaves "x".
  // "\\?\UNC\srv\share\x" skips 6, and "\\?\C:\x" skips 4.
  if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) {
    // "\\server\share", "\\?\C:", "\\?\UNC\server\share", "\\.\device"
    first = 2;
    if (first < comps.size() && (comps[first] == "?" || comps[first] == ".")) {
      ++first;
      if (first < comps.size() && base::iequals_ascii(comps[first], "UNC")) first += 3;
      else first += 1;
    } else {
      first += 2;
    }
  } else if (!comps.empty() && is_drive(comps[0])) {
    // "C:x" keeps "x". For "C:\x" the first piece becomes empty and is dropped below.
    comps[0].remove_prefix(2);
  }

  fs::path rel;
  for (std::size_t i = first; i < comps.size(); ++i) {
    std::string_view c = comps[i];
    // Dot pieces are dropped rather than resolved, so "a/../b" becomes "a/b" and never climbs
    // above the destination.
    if (c.empty() || c == "." || c == "..") continue;
    rel /= std::string(c);
  }
  return rel;
}

// Stops at the first failing entry and leaves the files already written in place.
std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("解压打开失败:" + base::os_error_text(errno));
  // The names as stored, so each can be cut at its first NUL (libzip blanks
  // NULs). Read before the archive takes the descriptor over.
  auto stored = core::zip_stored_names(fd);
  // The descriptor now belongs to the opener, even on failure, so it is not closed here.
  auto opened = core::open_zip_pread(fd, 0);
  if (!opened) return std::unexpected("数据包不是有效 zip:" + opened.error());
  std::unique_ptr<zip_t, ZipClose> za(*opened);

  DirMaker dirs;
  QM_TRY(dirs.make(dest));

  std::vector<char> buffer(256 * 1024);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // A negative count means zero entries.
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count < 0 ? 0 : count); ++i) {
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(zip_text(za.get()));
    std::string_view name = core::entry_name(stored, i, raw);
    // A name with no ordinary component maps to dest itself.
    fs::path out = dest / zip_entry_relative_path(name);

    // A trailing separator on the name marks a folder entry, which is only created.
    if (!name.empty() && is_sep(name.back())) {
      QM_TRY(dirs.make(out));
      continue;
    }

    QM_TRY(dirs.make(out.parent_path()));
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(za.get(), i, 0));
    if (!entry) return std::unexpected(zip_text(za.get()));
    // Keep the executable bit of Unix entries (node addons, bundled tools).
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For Unix entries the high 16 bits hold the file mode. Any execute bit there asks for mode
    // 0777.
    bool executable = zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) == 0 &&
                      opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
    auto file = QM_TRY(base::create_regular_file(out, executable ? 0777 : 0666));
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
      if (n == 0) break;
      QM_TRY(write_all(file.fd(), buffer.data(), static_cast<std::size_t>(n)));
    }
    // Released from the wrapper so it is not closed twice. The close result is checked as a write
    // failure.
    if (::close(file.release()) != 0) return std::unexpected(base::os_error_text(errno));
  }
  return {};
}

}  // namespace qm::harness
