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

#include "core/file_tree.h"
#include "core/text.h"
#include "core/zip_names.h"
#include "harness/data_package.h"
#include "core/fd_io.h"
#include "platform/os_error.h"
#include "platform/try.h"

namespace qm::harness {

namespace fs = std::filesystem;
using core::write_all;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view comp) {
  return comp.size() >= 2 && comp[1] == ':' &&
         ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'));
}


std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

struct ZipClose {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};


// The archive read with pread through a buffer of our own: libzip reads it in
// small pieces, and a stdio stream adds an lseek to every seek even inside its
// buffer. Takes fd over, also on failure.
class PreadArchive {
 public:
  explicit PreadArchive(int fd) : fd_(fd), buffer_(1 << 20) { zip_error_init(&error_); }
  ~PreadArchive() {
    ::close(fd_);
    zip_error_fini(&error_);
  }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<PreadArchive*>(self)->command(data, len, cmd);
  }

 private:
  zip_int64_t fail(int code) {
    zip_error_set(&error_, code, errno);
    return -1;
  }

  // libzip may ask for the size before it opens the source, and asks again
  // for every entry: one fstat serves them all.
  bool look() {
    if (looked_) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    size_ = static_cast<zip_uint64_t>(st.st_size);
    mtime_ = st.st_mtime;
    looked_ = true;
    return true;
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    zip_uint64_t done = 0;
    while (done < len && pos_ < size_) {
      if (pos_ < held_at_ || pos_ >= held_at_ + held_) {
        ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(pos_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ZIP_ER_READ);
        if (n == 0) break;
        held_at_ = pos_;
        held_ = static_cast<zip_uint64_t>(n);
      }
      zip_uint64_t take = std::min(len - done, held_at_ + held_ - pos_);
      std::memcpy(out + done, buffer_.data() + (pos_ - held_at_), take);
      done += take;
      pos_ += take;
    }
    return static_cast<zip_int64_t>(done);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return look() ? 0 : fail(ZIP_ER_READ);
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL);
        if (!look()) return fail(ZIP_ER_READ);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->mtime = mtime_;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive, as with libzip's own file sources
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  zip_error_t error_;
  zip_uint64_t size_ = 0, pos_ = 0, held_at_ = 0, held_ = 0;
  time_t mtime_ = 0;
  bool looked_ = false;
};

std::expected<zip_t*, std::string> open_zip_pread(int fd, int flags) {
  zip_error_t error;
  zip_error_init(&error);
  auto* archive = new PreadArchive(fd);
  zip_source_t* src = zip_source_function_create(PreadArchive::call, archive, &error);
  if (!src) {
    delete archive;
  } else if (zip_t* za = zip_open_from_source(src, flags, &error)) {
    zip_error_fini(&error);
    return za;
  } else {
    zip_source_free(src);
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return std::unexpected(text);
}

// create_directories with a memory of what this call already made, so a tree
// of many small files costs one mkdir per folder.
class DirMaker {
 public:
  std::expected<void, std::string> make(const fs::path& dir) {
    if (made_.contains(dir.native())) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    made_.insert(dir.native());
    return {};
  }

 private:
  std::unordered_set<std::string> made_;
};

}  // namespace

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
  if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) {
    // "\\server\share", "\\?\C:", "\\?\UNC\server\share", "\\.\device"
    first = 2;
    if (first < comps.size() && (comps[first] == "?" || comps[first] == ".")) {
      ++first;
      if (first < comps.size() && core::iequals_ascii(comps[first], "UNC")) first += 3;
      else first += 1;
    } else {
      first += 2;
    }
  } else if (!comps.empty() && is_drive(comps[0])) {
    comps[0].remove_prefix(2);
  }

  fs::path rel;
  for (std::size_t i = first; i < comps.size(); ++i) {
    std::string_view c = comps[i];
    if (c.empty() || c == "." || c == "..") continue;
    rel /= std::string(c);
  }
  return rel;
}

std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& dest) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("解压打开失败:" + platform::os_error_text(errno));
  // The names as stored, so each can be cut at its first NUL (libzip blanks
  // NULs). Read before the archive takes the descriptor over.
  auto stored = core::zip_stored_names(fd);
  auto opened = open_zip_pread(fd, 0);
  if (!opened) return std::unexpected("数据包不是有效 zip:" + opened.error());
  std::unique_ptr<zip_t, ZipClose> za(*opened);

  DirMaker dirs;
  QM_TRY(dirs.make(dest));

  std::vector<char> buffer(256 * 1024);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count < 0 ? 0 : count); ++i) {
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(zip_text(za.get()));
    std::string_view name = core::entry_name(stored, i, raw);
    fs::path out = dest / zip_entry_relative_path(name);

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
    bool executable = zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) == 0 &&
                      opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
    auto file = QM_TRY(core::create_regular_file(out, executable ? 0777 : 0666));
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
      if (n == 0) break;
      QM_TRY(write_all(file.fd(), buffer.data(), static_cast<std::size_t>(n)));
    }
    if (::close(file.release()) != 0) return std::unexpected(platform::os_error_text(errno));
  }
  return {};
}

}  // namespace qm::harness
