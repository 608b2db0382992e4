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

#include "core/crash_point.h"
#include "core/fd_io.h"
#include "core/file_tree.h"
#include "core/text.h"
#include "core/zip_names.h"
#include "platform/os_error.h"
#include "platform/try.h"
#include "works/zip_pack.h"

namespace qm::works {

namespace fs = std::filesystem;
using core::fill;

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
    if (ec) return std::unexpected(unpack_failed(dir, platform::os_error_text(ec)));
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
  auto file = core::create_regular_file(target, 0644);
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
    if (auto w = core::write_all(fd, buf.data(), static_cast<std::size_t>(n)); !w) {
      result = std::unexpected(unpack_failed(target, w.error()));
      break;
    }
  }
  if (::close(fd) != 0 && result) result = std::unexpected(unpack_failed(target, platform::os_error_text(errno)));
  zip_fclose(zf);
  return result;
}

}  // namespace

std::string sanitize_entry_name(std::string_view name) {
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  std::string s(name);
  core::replace_all(s, '\\', '/');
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
  if (fd < 0) return std::unexpected(fill("打开作品包失败:{}", platform::os_error_text(errno)));
  // The names as stored, so each can be cut at its first NUL (libzip blanks
  // NULs). Read before the archive takes the descriptor over.
  auto names = core::zip_stored_names(fd);
  auto opened = open_zip_pread(fd, ZIP_RDONLY);
  if (!opened) return std::unexpected(fill("作品包不是有效 zip:{}", opened.error()));
  zip_t* za = *opened;
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, [](zip_t* z) { zip_discard(z); });

  std::error_code ec;
  fs::path canon = fs::canonical(home, ec);
  if (ec) return std::unexpected(fill("目标目录异常:{}", platform::os_error_text(ec)));
  fs::create_directories(canon, ec);
  if (ec) return std::unexpected(unpack_failed(canon, platform::os_error_text(ec)));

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
