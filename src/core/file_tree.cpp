#include "core/file_tree.h"

#include "base/os_error.h"
#include "base/try.h"
#include "core/crash_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace qm::core {

using base::os_error_text;

namespace fs = std::filesystem;

std::string display_path(const fs::path& path) { return path.string(); }

namespace {

// Copies one file over another. Both ends are opened without blocking and
// must be regular files, so a FIFO or device put in either place (also after
// the walk looked) fails the copy instead of stopping it for good.
std::expected<void, std::string> copy_regular_file(const fs::path& from, const fs::path& to) {
  auto in = QM_TRY(base::open_regular_file(from));
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0) return std::unexpected(base::os_error_text(errno));
  // The same file at both ends would be truncated before it is read.
  struct stat to_st {};
  if (::lstat(to.c_str(), &to_st) == 0 && to_st.st_dev == st.st_dev && to_st.st_ino == st.st_ino)
    return std::unexpected(base::os_error_text(EEXIST));
  auto out = QM_TRY(base::create_regular_file(to, st.st_mode & 0777));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    if (n == 0) break;
    QM_TRY(base::write_all(out.fd(), buf, static_cast<std::size_t>(n)));
  }
  if (::fchmod(out.fd(), st.st_mode & 07777) != 0) return std::unexpected(base::os_error_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(base::os_error_text(ec));
    const fs::path& src = it->path();
    auto st = fs::symlink_status(src, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
    if (fs::is_symlink(st)) continue;
    auto dst = to / src.filename();
    if (fs::is_directory(st)) {
      QM_TRY(copy_dir_all(src, dst));
    } else {
      QM_TRY(copy_regular_file(src, dst));
    }
  }
  if (ec) return std::unexpected(base::os_error_text(ec));
  return {};
}

namespace {

// Components with "." and empty trailing parts dropped, so "a/b/" equals "a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& element : p) {
    std::string s = element.string();
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::expected<void, std::string> move_dir(const fs::path& from, const fs::path& to) {
  if (components(from) == components(to)) return {};
  std::error_code ec;
  auto parent = to.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
  }
  fs::rename(from, to, ec);
  if (!ec) return {};
  // A link is moved as itself or not at all: copying would read where it leads.
  if (fs::is_symlink(fs::symlink_status(from, ec))) return std::unexpected(base::os_error_text(ELOOP));
  QM_TRY(copy_dir_all(from, to));
  fs::remove_all(from, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  return {};
}

namespace {

std::string temp_name_for(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() & 0xffffff);
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir / temp_name_for(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(base::os_error_text(errno));

  // The text is taken before the clean-up can change errno.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };

  if (auto w = base::write_all(fd, bytes.data(), bytes.size()); !w) return fail(w.error());
  if (::fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0) return fail(base::os_error_text(errno));
  if (::fsync(fd) != 0) return fail(base::os_error_text(errno));
  if (::close(fd) != 0) {
    fd = -1;
    return fail(base::os_error_text(errno));
  }
  fd = -1;
  if (points_armed() && crash_point("replace:" + path.filename().string())) return fail(base::os_error_text(EACCES));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::os_error_text(errno));
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qm::core
